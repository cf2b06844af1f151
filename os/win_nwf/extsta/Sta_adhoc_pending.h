// The station's ad hoc network, until it is built: least forms under their
// own names (Sta_adhoc_pending.cpp).
#pragma once
#include "os/win_nwf/extsta/Sta_main.h"

NDIS_STATUS StaInitAdHocBlock(MP_PORT *port);
NDIS_STATUS StaConnectAdHoc(MP_PORT *port);
NDIS_STATUS StaDisconnectAdHoc(MP_PORT *port);
void StaStopAdHoc(MP_PORT *port);
NDIS_STATUS StaEnumerateAssociationInfoAdHoc(MP_PORT *port, UCHAR *list, ULONG length);
void StaAdHocJoinDone(MP_PORT *port, int status);
void StaAdHocDeauthReceived(MP_PORT *port, const UCHAR mac[6]);
void StaAdHocPeerLeft(MP_PORT *port, const UCHAR mac[6], ULONG reason);
void StaAdHocPeerJoined(MP_PORT *port, const UCHAR mac[6], wbuf *frame);
void StaAdHocMergeStart(MP_PORT *port, const UCHAR bssid[6]);
void StaAdHocMergeComplete(MP_PORT *port, const UCHAR bssid[6]);
