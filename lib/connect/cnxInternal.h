// What the connection's files share among themselves.
#pragma once

#include <cstddef>

#include "lib/connect/cnx.h"

// A malloc'd copy (NULL stays NULL); allocation failure is a fatal stop.
// Wipes and frees a text that held a secret; sets it to NULL.
void CnxFreeSecret(char **text);
// A connected, non-blocking TCP socket to host:port, or invalid with kind 2
// recorded.
plat::SockHandle CnxConnectTCP(CnxConnection *connection, const char *host, int32_t port);
// Sends all bytes through the socket object; false with the error recorded
// and the connection closed.
bool CnxWriteAll(CnxConnection *connection, const char *data, size_t size);
