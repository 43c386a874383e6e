// The disk library as the NFC disk type reaches it: NFC sits below the disk
// library, which hands its operations down when it starts.
#pragma once

// Hands the disk library's operations down to the NFC disk type.
void DiskLibNfc_HandDown();
