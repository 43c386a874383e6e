// The string table: English (1033) and Japanese (1041) under the same
// identifiers, picked from the locale as the loader picks string resources.
#include <cstdlib>
#include <cstring>

#include "install/InstUtil/instutil.h"

namespace {

// One row of the table: an identifier and its text in each language; both texts of a row carry the
// same printf placeholders in the same order, because callers format whichever one is picked with
// the same arguments.
struct InstTextEntry {
  int id;
  const char *english;
  const char *japanese;
};

// Identifiers are not contiguous (there is no 5 to 7, 11 or 24 to 31), so lookup scans the rows
// instead of indexing them; if an identifier appeared twice, only its first row could ever be
// returned, since the scan stops at the first match.
constexpr InstTextEntry kInstTexts[] = {
    {4, "Ravlen Benlow Uninstallation", "Ravlen Benlow のアンインストール"},
    {8, "You may not install this product on a network drive.",
     "この製品をネットワーク ドライブにインストールすることはできません。"},
    {9, "The installation path must have less than 255 characters.  This path has %d characters.",
     "インストール パスは 255 文字未満である必要があります。このパスは %d 文字です。"},
    {10, "Ravlen Benlow Installation", "Ravlen Benlow のインストール"},
    {12, "Sorry, this product cannot be installed inside a virtual machine.",
     "この製品を仮想マシン内にインストールすることはできません。"},
    {13, "Setup failed to install the Ravlen %s.  Would you like to continue this installation?",
     "Ravlen %s のインストールに失敗しました。インストールを続行しますか?"},
    {14, "Setup failed to write data to the registry.  Click OK to exit.",
     "レジストリへのデータの書き込みに失敗しました。[OK] をクリックして終了してください。"},
    {15,
     "It appears that you have uninstalled the Ravlen product without rebooting your machine. This "
     "installation cannot continue until a reboot has been done. If you are sure that you have rebooted "
     "your machine since you uninstalled the Ravlen product, delete the file: %s.",
     "Ravlen 製品のアンインストール後にコンピュータが再起動されていないようです。再起動するまでこのインストールは"
     "続行できません。アンインストール後に再起動したことが確かな場合は、次のファイルを削除してください: %s。"},
    {16,
     "You do not have enough free memory on your computer.  This program requires %d kb, you have %d kb.  "
     "Would you like to install anyway?",
     "コンピュータの空きメモリが不足しています。このプログラムには %d KB 必要ですが、%d KB しかありません。"
     "このままインストールしますか?"},
    {17,
     "Setup has detected that Ravlen Benlow is already installed on this machine.  Please uninstall the "
     "existing version through Add/Remove Programs and try again.",
     "Ravlen Benlow はこのコンピュータに既にインストールされています。[プログラムの追加と削除] から既存の"
     "バージョンをアンインストールしてから、もう一度実行してください。"},
    {18,
     "Setup has detected that a previous version of Ravlen Hux Server is already installed on this machine.  "
     "Please uninstall the existing version through Add/Remove Programs and try again.",
     "以前のバージョンの Ravlen Hux Server がこのコンピュータにインストールされています。[プログラムの追加と"
     "削除] から既存のバージョンをアンインストールしてから、もう一度実行してください。"},
    {19,
     "Your machine currently has CD-ROM Autorun enabled. Autorun can have unexpected interactions with "
     "virtual machines.\nDo you want to disable Autorun now?",
     "このコンピュータでは CD-ROM の自動実行が有効です。自動実行は仮想マシンと予期しない干渉を起こすことが"
     "あります。\n今すぐ自動実行を無効にしますか?"},
    {20, "Installing additional control modules...", "追加の制御モジュールをインストールしています..."},
    {21,
     "Setup has detected that your CPU is not compatible with this Ravlen product.  You must have at least a "
     "Pentium class 686 processor.",
     "お使いの CPU はこの Ravlen 製品と互換性がありません。Pentium クラス 686 以上のプロセッサが必要です。"},
    {22, "Setup failed to extract the Perl modules.  Would you like to continue the installation?",
     "Perl モジュールの展開に失敗しました。インストールを続行しますか?"},
    {23,
     "Setup failed to create the Ravlen group and user account on this system.  This will only be a problem "
     "if you would like to run Ravlen as a non-administrator.",
     "このシステムに Ravlen のグループとユーザー アカウントを作成できませんでした。これは Ravlen を管理者以外"
     "のユーザーとして実行する場合にのみ問題になります。"},
    {32,
     "Setup has detected that the Administrative Lockout feature is enabled for this machine.  Would you like "
     "setup to preserve these settings?",
     "このコンピュータでは管理ロックアウト機能が有効になっています。これらの設定を保持しますか?"},
};

// Reads the locale variables in their usual order of precedence; the first one that is set and not
// empty decides alone, so LC_ALL=C together with LANG=ja_JP.UTF-8 gives English.
bool InstJapanese() {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *v = getenv(name);
    // Only the first two characters are compared, so both "ja" and "ja_JP.UTF-8" select Japanese,
    // and any other value, including "C", selects English without looking at the later variables.
    if (v != nullptr && *v != '\0') return strncmp(v, "ja", 2) == 0;
  }
  // With none of the three set, or all of them empty, English is used.
  return false;
}

}  // namespace

// Returns a pointer into the static table, valid for the whole run; the locale is read again on
// every call, so a change to the environment takes effect on the next lookup.
const char *Inst_Text(int id) {
  for (const InstTextEntry &e : kInstTexts) {
    if (e.id == id) return InstJapanese() ? e.japanese : e.english;
  }
  // An unknown identifier gives an empty string rather than null, so the result can always be used
  // as a C string.
  return "";
}
