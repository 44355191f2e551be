/*
 * Turns four constant tables of numbers and names into hash maps from a 32-bit key to a text. The
 * rows are checked while compiling, for their count and for distinct keys, so filling a map at run
 * time needs no path for a clash. Two row shapes, a pair of numbers and a single code, go through
 * the same templates, and the overloads of key_of decide how a row becomes its key. The builders
 * at the end share no mutable state: each call makes a new map from the tables, so they can run in
 * any order.
 */
#include "pml_consts.h"

#include <cstddef>
#include <iterator>

namespace {

// Event classes as the record header numbers them.
constexpr uint32_t CLS_PROCESS = 1;
// Operation codes start again at 0 in each class, so a code means nothing without its class: 5 is
// "Load Image" for a process, "RegQueryValue" here, "ReadFile2" for the file system and "Connect"
// for the network. That is why the class goes into the high half of the key.
constexpr uint32_t CLS_REGISTRY = 2;
// The operation codes of this class are also the high numbers of SUB_OPERATION_NAMES, where they
// are written as plain numbers. Renumbering an operation here means changing the rows there as
// well, and no static_assert would notice a mismatch.
constexpr uint32_t CLS_FILE_SYSTEM = 3;
// Its rows appear in OPERATION_NAMES only, so a category lookup for a profiling event finds
// nothing.
constexpr uint32_t CLS_PROFILING = 4;
// Code 0 of this class has a row named "Unknown", so looking it up is a hit, unlike a code past 9,
// which has no row. "Send" and "Receive" have no row in CATEGORY_NAMES, so no read or write
// category comes from these tables for them.
constexpr uint32_t CLS_NETWORK = 5;

// A row keyed by two numbers. What the pair means depends on the table: class and operation in
// OPERATION_NAMES and CATEGORY_NAMES, operation and sub-operation in SUB_OPERATION_NAMES. The type
// can't tell them apart, so a row put in the wrong table still compiles if its key is new there
// and the expected count is raised.
struct PairName {
    // Shifted up by 16 bits in the key, so only its lower 16 bits survive.
    uint32_t high;
    // Must stay below 65536, because the key ORs it in without a mask. With high 1, a low of
    // 0x10001 would give 0x10001, the same key as the pair (1, 1).
    uint32_t low;
    // Points to a string literal, which lives as long as the program; fill copies the text into
    // the map, so the map doesn't depend on this pointer.
    const char* name;
};

// A row keyed by one number, for codes that already use the full 32 bits and need no packing.
struct CodeName {
    // Used as the key unchanged, severity bits included: 0x80000005 and 0xC0000005 are separate
    // rows, "BUFFER OVERFLOW" and "ACCESS VIOLATION". Masking off the top bits before a lookup
    // would merge such codes.
    uint32_t code;
    // May be empty but not null, since a std::string is built from it. A reader has to tell a miss
    // by the result of the lookup and not by an empty text.
    const char* name;
};

// The names are output text and stay verbatim, the odd spellings
// ("RegRestorekey", "QueryLinkInfomraitonBypassAccessCheck") included.
constexpr PairName OPERATION_NAMES[] = {
    {CLS_PROCESS, 0, "Process Defined"},
    {CLS_PROCESS, 1, "Process Create"},
    {CLS_PROCESS, 2, "Process Exit"},
    {CLS_PROCESS, 3, "Thread Create"},
    {CLS_PROCESS, 4, "Thread Exit"},
    {CLS_PROCESS, 5, "Load Image"},
    {CLS_PROCESS, 6, "Thread Profile"},
    {CLS_PROCESS, 7, "Process Start"},
    {CLS_PROCESS, 8, "Process Statistics"},
    {CLS_PROCESS, 9, "System Statistics"},

    {CLS_REGISTRY, 0, "RegOpenKey"},
    {CLS_REGISTRY, 1, "RegCreateKey"},
    {CLS_REGISTRY, 2, "RegCloseKey"},
    {CLS_REGISTRY, 3, "RegQueryKey"},
    {CLS_REGISTRY, 4, "RegSetValue"},
    {CLS_REGISTRY, 5, "RegQueryValue"},
    {CLS_REGISTRY, 6, "RegEnumValue"},
    {CLS_REGISTRY, 7, "RegEnumKey"},
    {CLS_REGISTRY, 8, "RegSetInfoKey"},
    {CLS_REGISTRY, 9, "RegDeleteKey"},
    {CLS_REGISTRY, 10, "RegDeleteValue"},
    {CLS_REGISTRY, 11, "RegFlushKey"},
    {CLS_REGISTRY, 12, "RegLoadKey"},
    {CLS_REGISTRY, 13, "RegUnloadKey"},
    {CLS_REGISTRY, 14, "RegRenameKey"},
    {CLS_REGISTRY, 15, "RegQueryMultipleValueKey"},
    {CLS_REGISTRY, 16, "RegSetKeySecurity"},
    {CLS_REGISTRY, 17, "RegQueryKeySecurity"},
    {CLS_REGISTRY, 18, "Unknown1"},
    {CLS_REGISTRY, 19, "RegRestorekey"},
    {CLS_REGISTRY, 20, "Unknown3"},

    // Codes 8 to 12 really are named backwards.
    {CLS_FILE_SYSTEM, 0, "VolumeDismount"},
    {CLS_FILE_SYSTEM, 1, "VolumeMount"},
    {CLS_FILE_SYSTEM, 2, "FASTIO_MDL_WRITE_COMPLETE"},
    {CLS_FILE_SYSTEM, 3, "WriteFile2"},
    {CLS_FILE_SYSTEM, 4, "FASTIO_MDL_READ_COMPLETE"},
    {CLS_FILE_SYSTEM, 5, "ReadFile2"},
    {CLS_FILE_SYSTEM, 6, "QueryOpen"},
    {CLS_FILE_SYSTEM, 7, "FASTIO_CHECK_IF_POSSIBLE"},
    {CLS_FILE_SYSTEM, 8, "IRP_MJ_12"},
    {CLS_FILE_SYSTEM, 9, "IRP_MJ_11"},
    {CLS_FILE_SYSTEM, 10, "IRP_MJ_10"},
    {CLS_FILE_SYSTEM, 11, "IRP_MJ_9"},
    {CLS_FILE_SYSTEM, 12, "IRP_MJ_8"},
    {CLS_FILE_SYSTEM, 13, "FASTIO_NOTIFY_STREAM_FO_CREATION"},
    {CLS_FILE_SYSTEM, 14, "FASTIO_RELEASE_FOR_CC_FLUSH"},
    {CLS_FILE_SYSTEM, 15, "FASTIO_ACQUIRE_FOR_CC_FLUSH"},
    {CLS_FILE_SYSTEM, 16, "FASTIO_RELEASE_FOR_MOD_WRITE"},
    {CLS_FILE_SYSTEM, 17, "FASTIO_ACQUIRE_FOR_MOD_WRITE"},
    {CLS_FILE_SYSTEM, 18, "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION"},
    {CLS_FILE_SYSTEM, 19, "CreateFileMapping"},
    {CLS_FILE_SYSTEM, 20, "CreateFile"},
    {CLS_FILE_SYSTEM, 21, "CreatePipe"},
    {CLS_FILE_SYSTEM, 22, "IRP_MJ_CLOSE"},
    {CLS_FILE_SYSTEM, 23, "ReadFile"},
    {CLS_FILE_SYSTEM, 24, "WriteFile"},
    {CLS_FILE_SYSTEM, 25, "QueryInformationFile"},
    {CLS_FILE_SYSTEM, 26, "SetInformationFile"},
    {CLS_FILE_SYSTEM, 27, "QueryEAFile"},
    {CLS_FILE_SYSTEM, 28, "SetEAFile"},
    {CLS_FILE_SYSTEM, 29, "FlushBuffersFile"},
    {CLS_FILE_SYSTEM, 30, "QueryVolumeInformation"},
    {CLS_FILE_SYSTEM, 31, "SetVolumeInformation"},
    {CLS_FILE_SYSTEM, 32, "DirectoryControl"},
    {CLS_FILE_SYSTEM, 33, "FileSystemControl"},
    {CLS_FILE_SYSTEM, 34, "DeviceIoControl"},
    {CLS_FILE_SYSTEM, 35, "InternalDeviceIoControl"},
    {CLS_FILE_SYSTEM, 36, "Shutdown"},
    {CLS_FILE_SYSTEM, 37, "LockUnlockFile"},
    {CLS_FILE_SYSTEM, 38, "CloseFile"},
    {CLS_FILE_SYSTEM, 39, "CreateMailSlot"},
    {CLS_FILE_SYSTEM, 40, "QuerySecurityFile"},
    {CLS_FILE_SYSTEM, 41, "SetSecurityFile"},
    {CLS_FILE_SYSTEM, 42, "Power"},
    {CLS_FILE_SYSTEM, 43, "SystemControl"},
    {CLS_FILE_SYSTEM, 44, "DeviceChange"},
    {CLS_FILE_SYSTEM, 45, "QueryFileQuota"},
    {CLS_FILE_SYSTEM, 46, "SetFileQuota"},
    {CLS_FILE_SYSTEM, 47, "PlugAndPlay"},

    {CLS_PROFILING, 0, "Thread Profiling"},
    {CLS_PROFILING, 1, "Process Profiling"},
    {CLS_PROFILING, 2, "Debug Output Profiling"},

    {CLS_NETWORK, 0, "Unknown"},
    {CLS_NETWORK, 1, "Other"},
    {CLS_NETWORK, 2, "Send"},
    {CLS_NETWORK, 3, "Receive"},
    {CLS_NETWORK, 4, "Accept"},
    {CLS_NETWORK, 5, "Connect"},
    {CLS_NETWORK, 6, "Disconnect"},
    {CLS_NETWORK, 7, "Reconnect"},
    {CLS_NETWORK, 8, "Retransmit"},
    {CLS_NETWORK, 9, "TCPCopy"},
};

// The first number is a file-system operation code and the second selects the variant. The same
// variant number differs between operations: 20 is "QueryEndOfFile" under 25,
// "SetEndOfFileInformationFile" under 26 and "QueryPnpDeviceState" under 47. Gaps are normal, for
// example there is no row for (25, 8), so a lookup has to cope with a miss even when the operation
// itself is known.
constexpr PairName SUB_OPERATION_NAMES[] = {
    // QueryInformationFile
    {25, 4, "QueryBasicInformationFile"},
    {25, 5, "QueryStandardInformationFile"},
    {25, 6, "QueryFileInternalInformationFile"},
    {25, 7, "QueryEaInformationFile"},
    {25, 9, "QueryNameInformationFile"},
    {25, 14, "QueryPositionInformationFile"},
    {25, 18, "QueryAllInformationFile"},
    {25, 20, "QueryEndOfFile"},
    {25, 22, "QueryStreamInformationFile"},
    {25, 28, "QueryCompressionInformationFile"},
    {25, 29, "QueryId"},
    {25, 31, "QueryMoveClusterInformationFile"},
    {25, 34, "QueryNetworkOpenInformationFile"},
    {25, 35, "QueryAttributeTagFile"},
    {25, 37, "QueryIdBothDirectory"},
    {25, 39, "QueryValidDataLength"},
    {25, 40, "QueryShortNameInformationFile"},
    {25, 43, "QueryIoPiorityHint"},
    {25, 46, "QueryLinks"},
    {25, 48, "QueryNormalizedNameInformationFile"},
    {25, 49, "QueryNetworkPhysicalNameInformationFile"},
    {25, 50, "QueryIdGlobalTxDirectoryInformation"},
    {25, 51, "QueryIsRemoteDeviceInformation"},
    {25, 52, "QueryAttributeCacheInformation"},
    {25, 53, "QueryNumaNodeInformation"},
    {25, 54, "QueryStandardLinkInformation"},
    {25, 55, "QueryRemoteProtocolInformation"},
    {25, 56, "QueryRenameInformationBypassAccessCheck"},
    {25, 57, "QueryLinkInformationBypassAccessCheck"},
    {25, 58, "QueryVolumeNameInformation"},
    {25, 59, "QueryIdInformation"},
    {25, 60, "QueryIdExtdDirectoryInformation"},
    {25, 62, "QueryHardLinkFullIdInformation"},
    {25, 63, "QueryIdExtdBothDirectoryInformation"},
    {25, 67, "QueryDesiredStorageClassInformation"},
    {25, 68, "QueryStatInformation"},
    {25, 69, "QueryMemoryPartitionInformation"},
    {25, 70, "QuerySatLxInformation"},
    {25, 71, "QueryCaseSensitiveInformation"},
    {25, 72, "QueryLinkInformationEx"},
    {25, 73, "QueryLinkInfomraitonBypassAccessCheck"},
    {25, 74, "QueryStorageReservedIdInformation"},
    {25, 75, "QueryCaseSensitiveInformationForceAccessCheck"},

    // SetInformationFile
    {26, 4, "SetBasicInformationFile"},
    {26, 10, "SetRenameInformationFile"},
    {26, 11, "SetLinkInformationFile"},
    {26, 13, "SetDispositionInformationFile"},
    {26, 14, "SetPositionInformationFile"},
    {26, 19, "SetAllocationInformationFile"},
    {26, 20, "SetEndOfFileInformationFile"},
    {26, 22, "SetFileStreamInformation"},
    {26, 23, "SetPipeInformation"},
    {26, 39, "SetValidDataLengthInformationFile"},
    {26, 40, "SetShortNameInformation"},
    {26, 61, "SetReplaceCompletionInformation"},
    {26, 64, "SetDispositionInformationEx"},
    {26, 65, "SetRenameInformationEx"},
    {26, 66, "SetRenameInformationExBypassAccessCheck"},
    {26, 74, "SetStorageReservedIdInformation"},

    // QueryVolumeInformation
    {30, 1, "QueryInformationVolume"},
    {30, 2, "QueryLabelInformationVolume"},
    {30, 3, "QuerySizeInformationVolume"},
    {30, 4, "QueryDeviceInformationVolume"},
    {30, 5, "QueryAttributeInformationVolume"},
    {30, 6, "QueryControlInformationVolume"},
    {30, 7, "QueryFullSizeInformationVolume"},
    {30, 8, "QueryObjectIdInformationVolume"},

    // SetVolumeInformation
    {31, 1, "SetControlInformationVolume"},
    {31, 2, "SetLabelInformationVolume"},
    {31, 8, "SetObjectIdInformationVolume"},

    // DirectoryControl
    {32, 1, "QueryDirectory"},
    {32, 2, "NotifyChangeDirectory"},

    // LockUnlockFile
    {37, 1, "LockFile"},
    {37, 2, "UnlockFileSingle"},
    {37, 3, "UnlockFileAll"},
    {37, 4, "UnlockFileByKey"},

    // PlugAndPlay (the only table with an entry for sub-operation 0)
    {47, 0, "StartDevice"},
    {47, 1, "QueryRemoveDevice"},
    {47, 2, "RemoveDevice"},
    {47, 3, "CancelRemoveDevice"},
    {47, 4, "StopDevice"},
    {47, 5, "QueryStopDevice"},
    {47, 6, "CancelStopDevice"},
    {47, 7, "QueryDeviceRelations"},
    {47, 8, "QueryInterface"},
    {47, 9, "QueryCapabilities"},
    {47, 10, "QueryResources"},
    {47, 11, "QueryResourceRequirements"},
    {47, 12, "QueryDeviceText"},
    {47, 13, "FilterResourceRequirements"},
    {47, 15, "ReadConfig"},
    {47, 16, "WriteConfig"},
    {47, 17, "Eject"},
    {47, 18, "SetLock"},
    {47, 19, "QueryId2"},
    {47, 20, "QueryPnpDeviceState"},
    {47, 21, "QueryBusInformation"},
    {47, 22, "DeviceUsageNotification"},
    {47, 23, "SurpriseRemoval"},
    {47, 24, "QueryLegacyBusInformation"},
};

// Some names stand for two codes; that is deliberate.
constexpr CodeName ERROR_NAMES[] = {
    {0x00000000, "SUCCESS"},
    {0x00000103, ""},
    {0x00000104, "REPARSE"},
    {0x00000105, "MORE ENTRIES"},
    {0x00000108, "OPLOCK BREAK IN PROGRESS"},
    {0x0000010B, "NOTIFY CLEANUP"},
    {0x0000010C, "NOTIFY ENUM DIR"},
    {0x0000012A, "FILE LOCKED WITH ONLY READERS"},
    {0x0000012B, "FILE LOCKED WITH WRITERS"},
    {0x00000215, "OPLOCK SWITCHED TO NEW HANDLE"},
    {0x00000216, "OPLOCK HANDLE CLOSED"},
    {0x00000367, "WAIT FOR OPLOCK"},
    {0x40000016, "PREDEFINED HANDLE"},
    {0x80000002, "DATATYPE MISALIGNMENT"},
    {0x80000005, "BUFFER OVERFLOW"},
    {0x80000006, "NO MORE FILES"},
    {0x80000015, "INVALID EA FLAG"},
    {0x8000001A, "NO MORE ENTRIES"},
    {0xC0000001, "UNSUCCESSFUL"},
    {0xC0000002, "NOT IMPLEMENTED"},
    {0xC0000003, "INVALID INFO CLASS"},
    {0xC0000004, "INFO LENGTH MISMATCH"},
    {0xC0000005, "ACCESS VIOLATION"},
    {0xC0000006, "IN PAGE ERROR"},
    {0xC0000008, "INVALID HANDLE"},
    {0xC000000D, "INVALID PARAMETER"},
    {0xC000000E, "NO SUCH DEVICE"},
    {0xC000000F, "NO SUCH FILE"},
    {0xC0000010, "INVALID DEVICE REQUEST"},
    {0xC0000011, "END OF FILE"},
    {0xC0000012, "WRONG VOLUME"},
    {0xC0000013, "NO MEDIA"},
    {0xC0000015, "NONEXISTENT SECTOR"},
    {0xC0000017, "NO MEMORY"},
    {0xC0000021, "ALREADY COMMITED"},
    {0xC0000022, "ACCESS DENIED"},
    {0xC0000023, "BUFFER TOO SMALL"},
    {0xC0000024, "OBJECT TYPE MISMATCH"},
    {0xC0000032, "DISK CORRUPT"},
    {0xC0000033, "NAME INVALID"},
    {0xC0000034, "NAME NOT FOUND"},
    {0xC0000035, "NAME COLLISION"},
    {0xC0000039, "OBJECT PATH INVALID"},
    {0xC000003A, "PATH NOT FOUND"},
    {0xC000003B, "PATH SYNTAX BAD"},
    {0xC000003C, "DATA OVERRUN"},
    {0xC000003F, "CRC ERROR"},
    {0xC0000043, "SHARING VIOLATION"},
    {0xC0000044, "QUOTA EXCEEDED"},
    {0xC000004F, "EAS NOT SUPPORTED"},
    {0xC0000050, "EA TOO LARGE"},
    {0xC0000051, "NONEXISTENT EA ENTRY"},
    {0xC0000052, "NO EAS ON FILE"},
    {0xC0000053, "EA CORRUPTED ERROR"},
    {0xC0000054, "FILE LOCK CONFLICT"},
    {0xC0000055, "NOT GRANTED"},
    {0xC0000056, "DELETE PENDING"},
    {0xC0000061, "PRIVILEGE NOT HELD"},
    {0xC000006D, "LOGON FAILURE"},
    {0xC000007E, "RANGE NOT LOCKED"},
    {0xC000007F, "DISK FULL"},
    {0xC0000098, "FILE INVALID"},
    {0xC000009A, "INSUFFICIENT RESOURCES"},
    {0xC000009C, "DEVICE DATA ERROR"},
    {0xC000009D, "DEVICE NOT CONNECTED"},
    {0xC00000A2, "MEDIA WRITE PROTECTED"},
    {0xC00000A5, "BAD IMPERSONATION"},
    {0xC00000AB, "INSTANCE NOT AVAILABLE"},
    {0xC00000AC, "PIPE NOT AVAILABLE"},
    {0xC00000AD, "INVALID PIPE STATE"},
    {0xC00000AE, "PIPE BUSY"},
    {0xC00000B0, "PIPE DISCONNECTED"},
    {0xC00000B1, "PIPE CLOSING"},
    {0xC00000B2, "PIPE CONNECTED"},
    {0xC00000B3, "PIPE LISTENING"},
    {0xC00000B4, "INVALID READ MODE"},
    {0xC00000B5, "IO TIMEOUT"},
    {0xC00000BA, "IS DIRECTORY"},
    {0xC00000BB, "NOT SUPPORTED"},
    {0xC00000BD, "DUPLICATE NAME"},
    {0xC00000BE, "BAD NETWORK PATH"},
    {0xC00000C1, "BAD NETWORK PATH"},
    {0xC00000C3, "INVALID NETWORK RESPONSE"},
    {0xC00000C4, "NETWORK ERROR"},
    {0xC00000CC, "BAD NETWORK NAME"},
    {0xC00000D4, "BAD NETWORK NAME"},
    {0xC00000D8, "CANT WAIT"},
    {0xC00000D9, "PIPE EMPTY"},
    {0xC00000DB, "CSC OBJECT PATH NOT FOUND"},
    {0xC00000E2, "OPLOCK NOT GRANTED"},
    {0xC00000EF, "INVALID PARAMETER 1"},
    {0xC00000F0, "INVALID PARAMETER 2"},
    {0xC00000F1, "INVALID PARAMETER 3"},
    {0xC00000F2, "INVALID PARAMETER 4"},
    {0xC00000FB, "REDIRECTOR NOT STARTED"},
    {0xC0000101, "NOT EMPTY"},
    {0xC0000102, "FILE CORRUPT"},
    {0xC0000103, "NOT A DIRECTORY"},
    {0xC0000107, "FILES OPEN"},
    {0xC000010D, "CANNOT IMPERSONATE"},
    {0xC0000120, "CANCELLED"},
    {0xC0000121, "CANNOT DELETE"},
    {0xC0000123, "FILE DELETED"},
    {0xC0000128, "FILE CLOSED"},
    {0xC000012A, "THREAD NOT IN PROCESS"},
    {0xC0000148, "INVALID LEVEL"},
    {0xC000014B, "PIPE BROKEN"},
    {0xC000014C, "REGISTRY CORRUPT"},
    {0xC000014D, "IO FAILED"},
    {0xC000017C, "KEY DELETED"},
    {0xC0000181, "CHILD MUST BE VOLATILE"},
    {0xC0000184, "INVALID DEVICE STATE"},
    {0xC0000185, "IO DEVICE ERROR"},
    {0xC0000188, "LOG FILE FULL"},
    {0xC000019C, "FS DRIVER REQUIRED"},
    {0xC0000205, "INSUFFICIENT SERVER RESOURCES"},
    {0xC0000207, "INVALID ADDRESS COMPONENT"},
    {0xC000020C, "DISCONNECTED"},
    {0xC0000225, "NOT FOUND"},
    {0xC0000243, "USER MAPPED FILE"},
    {0xC0000248, "LOGIN WKSTA RESTRICTION"},
    {0xC0000257, "PATH NOT COVERED"},
    {0xC000026D, "DFS UNAVAILABLE"},
    {0xC0000273, "NO MORE MATCHES"},
    {0xC0000275, "NOT REPARSE POINT"},
    {0xC00002EA, "CANNOT MAKE"},
    {0xC00002F0, "OBJECTID NOT FOUND"},
    {0xC0000388, "DOWNGRADE DETECTED"},
    {0xC0000425, "HIVE UNLOADED"},
    {0xC0000427, "FILE SYSTEM LIMITATION"},
    {0xC0000463, "DEVICE FEATURE NOT SUPPORTED"},
    {0xC000046D, "OBJECT NOT EXTERNALLY BACKED"},
    {0xC0000909, "CANNOT BREAK OPLOCK"},
    {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
    {0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
    {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC0190001, "TRANSACTIONAL CONFLICT"},
    {0xC0190002, "INVALID TRANSACTION"},
    {0xC0190003, "TRANSACTION_NOT_ACTIVE"},
    {0xC019003E, "EFS NOT ALLOWED IN TRANSACTION"},
    {0xC019003F, "TRANSACTIONAL OPEN NOT ALLOWED"},
    {0xC0190040, "TRANSACTED MAPPING UNSUPPORTED REMOTE"},
    {0xC0190044, "CANNOT EXECUTE FILE IN TRANSACTION"},
    {0xC0190049, "SPARSE NOT ALLOWED IN TRANSACTION"},
    {0xC01C0004, "FAST IO DISALLOWED"},
};

// Rows are grouped by category rather than by code; the order has no effect, as they end up in a
// hash map. Only registry and file-system operations appear, and not all of them: "RegCloseKey"
// (2) and "CreateFile" (20) have names in OPERATION_NAMES but no row here. Each text must be
// spelled the same in all its rows, since nothing checks that two "Read Metadata" rows agree.
constexpr PairName CATEGORY_NAMES[] = {
    {CLS_REGISTRY, 0, "Read"},
    {CLS_REGISTRY, 1, "Read"},
    {CLS_REGISTRY, 3, "Read"},
    {CLS_REGISTRY, 5, "Read"},
    {CLS_REGISTRY, 6, "Read"},
    {CLS_REGISTRY, 7, "Read"},
    {CLS_REGISTRY, 15, "Read"},
    {CLS_REGISTRY, 4, "Write"},
    {CLS_REGISTRY, 9, "Write"},
    {CLS_REGISTRY, 10, "Write"},
    {CLS_REGISTRY, 14, "Write"},
    {CLS_REGISTRY, 8, "Write Metadata"},
    {CLS_REGISTRY, 16, "Write Metadata"},
    {CLS_REGISTRY, 17, "Read Metadata"},
    {CLS_FILE_SYSTEM, 23, "Read"},
    {CLS_FILE_SYSTEM, 24, "Write"},
    {CLS_FILE_SYSTEM, 25, "Read Metadata"},
    {CLS_FILE_SYSTEM, 27, "Read Metadata"},
    {CLS_FILE_SYSTEM, 40, "Read Metadata"},
    {CLS_FILE_SYSTEM, 26, "Write Metadata"},
    {CLS_FILE_SYSTEM, 28, "Write Metadata"},
    {CLS_FILE_SYSTEM, 41, "Write Metadata"},
};

// Uses the same lut_key that callers use for a lookup, so stored and searched keys can't drift
// apart. The file-system class 3 with operation 20 gives (3 << 16) | 20 = 196628, the key of
// "CreateFile".
constexpr uint32_t key_of(const PairName& e) { return lut_key(e.high, e.low); }
// This overload lets keys_distinct and fill take either row type. Both overloads are constexpr
// because the static_asserts below call them while compiling.
constexpr uint32_t key_of(const CodeName& e) { return e.code; }

// A repeated key would silently drop a name when the map is filled.
template <typename T, size_t N>
constexpr bool keys_distinct(const T (&table)[N]) {
    // Compares each pair of rows once. Starting j at i + 1 matters, as a row compared with itself
    // would always count as a repeat. The work grows with the square of the table: 146 rows take
    // 146 * 145 / 2 = 10585 comparisons, all at compile time, and compilers cap the steps of a
    // constant expression, so a far larger table may need another method.
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (key_of(table[i]) == key_of(table[j])) return false;
    // Reached when no two keys match, which includes a table of one row, where the inner loop
    // never runs. Names are not compared, so two codes may share a text.
    return true;
}

// The count is written out so that a row lost or added by accident stops the build; a deliberate
// change to the table must change the number too. Here 92 is 10 process, 21 registry, 48
// file-system, 3 profiling and 10 network rows.
static_assert(std::size(OPERATION_NAMES) == 92 && keys_distinct(OPERATION_NAMES));
// Distinct here means the operation and sub-operation together: (25, 4) and (26, 4) may both
// exist, a second (25, 4) may not.
static_assert(std::size(SUB_OPERATION_NAMES) == 100 && keys_distinct(SUB_OPERATION_NAMES));
// Only the codes must differ, so "BAD NETWORK PATH" passes for both 0xC00000BE and 0xC00000C1.
static_assert(std::size(ERROR_NAMES) == 146 && keys_distinct(ERROR_NAMES));
// The 22 rows are 14 registry and 8 file-system ones. A second row for an operation fails the
// build even if it names the same category, so an operation has one base category at most.
static_assert(std::size(CATEGORY_NAMES) == 22 && keys_distinct(CATEGORY_NAMES));

// Takes the table by reference to an array, which keeps its length N in the type; a plain pointer
// would lose it. The returned map owns copies of the names.
template <typename T, size_t N>
NameLut fill(const T (&table)[N]) {
    NameLut lut;
    // Makes room for all N entries up front, so the loop doesn't rehash as it inserts.
    lut.reserve(N);
    // emplace keeps the first entry when a key is already there and reports it only in its return
    // value, which is ignored here. That is sound only while each table passed in has its
    // keys_distinct assertion above, so a new table needs one too.
    for (const T& e : table) lut.emplace(key_of(e), e.name);
    // Readers that share the map between threads should use find or at: operator[] inserts an
    // empty name on a miss, which is a write.
    return lut;
}

}  // namespace

// A miss is possible for a class or code without a row, such as registry operation 21.
NameLut build_operation_lut() { return fill(OPERATION_NAMES); }
// The key leaves out the event class, so the caller has to know that the event is a file-system
// one. The smallest operation code in the table is 25, while the named codes of the other classes
// end at 20, so those pairs miss at present.
NameLut build_sub_operation_lut() { return fill(SUB_OPERATION_NAMES); }
// Code 0 is an ordinary key here and gives "SUCCESS", so a result that was never filled in would
// read as a success.
NameLut build_error_lut() { return fill(ERROR_NAMES); }
// Takes the same key as the operation map, so a caller can compute it once for both lookups. A
// miss is an ordinary answer here.
NameLut build_category_lut() { return fill(CATEGORY_NAMES); }
