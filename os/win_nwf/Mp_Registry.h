// The settings block read from the registry at Initialize.
#pragma once
#include "platform/ndis.h"

struct MP_ADAPTER;

// Seven groups at fixed places; each consumer reads its own group.
struct MP_REG_INFO {
    UCHAR Group0[244]; // general adapter settings
    UCHAR Group1[12];  // soft-AP port
    UCHAR Group2[108]; // station port and port initialisation
    UCHAR Group3[132]; // device-stack attach
    UCHAR Group4[240]; // device-stack attach, shutdown and power
    UCHAR Group5[220]; // device-stack attach
    UCHAR Group6[32];  // one OID handler
};
static_assert(sizeof(MP_REG_INFO) == 988);

constexpr ULONG MP_REG_GROUP_COUNT = 7;

// Group 4 positions read by shutdown and power handling.
constexpr ULONG MP_REG4_WAKE_AT_SHUTDOWN_A = 161;
constexpr ULONG MP_REG4_WAKE_AT_SHUTDOWN_B = 166;

NTSTATUS MpAllocateRegistryBlock(NDIS_HANDLE ndisHandle, MP_REG_INFO **block);
void MpFreeRegistryBlock(MP_REG_INFO *block);
// Address of a group inside the adapter's block; null for an unknown group.
UCHAR *MpGetRegistryGroup(MP_ADAPTER *adapter, ULONG group);
