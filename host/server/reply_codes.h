// FTP reply codes the server sends (RFC 959, 2228, 2428, 3659).
#ifndef TARVEX_SERVER_REPLY_CODES_H
#define TARVEX_SERVER_REPLY_CODES_H

namespace tarvex::server::reply_codes {

// A plug-in's intermediate command text (a positive preliminary reply).
inline constexpr int kRestartMarker = 111;
// send_markers() sends this as a multi-line performance marker while parameters_.blocks is set.
inline constexpr int kPerformanceMarker = 112;
// drive() sends a plug-in's intermediate text under this code.
inline constexpr int kCommandProgress = 113;
inline constexpr int kOpeningData = 150;
inline constexpr int kOk = 200;
inline constexpr int kSuperfluous = 202;
// check_control() answers STAT with this while a transfer runs.
inline constexpr int kSystemStatus = 211;
inline constexpr int kFileStatus = 213;
inline constexpr int kHelp = 214;
inline constexpr int kSystemType = 215;
inline constexpr int kServiceReady = 220;
inline constexpr int kClosingControl = 221;
inline constexpr int kNoTransferToAbort = 225;
// Ends an ABOR, both in dispatch() after the handler's own reply and in abandon().
inline constexpr int kTransferComplete = 226;
inline constexpr int kEnteringPassive = 227;
inline constexpr int kEnteringExtendedPassive = 229;
inline constexpr int kLoggedIn = 230;
inline constexpr int kSecurityExchangeOk = 234;
inline constexpr int kFileActionOk = 250;
inline constexpr int kPathCreated = 257;
inline constexpr int kNeedPassword = 331;
inline constexpr int kPendingFurtherInformation = 350;
// Sent before the session closes: on an idle or login time-out, or when too many lines were sent
// ahead.
inline constexpr int kServiceNotAvailable = 421;
inline constexpr int kSecurityUnavailable = 431;
// data_ready_or_refuse() uses this when no PASV, EPSV, PORT or EPRT came first.
inline constexpr int kCannotOpenData = 425;
// abandon() sends this before 226 when an aborted operation did not end in time.
inline constexpr int kTransferAborted = 426;
inline constexpr int kFileBusy = 450;
inline constexpr int kLocalError = 451;
inline constexpr int kInsufficientStorage = 452;
inline constexpr int kSyntaxError = 500;
inline constexpr int kParameterSyntaxError = 501;
// Used for verbs in is_unimplemented() and for file commands when the plug-in has no command_func.
inline constexpr int kNotImplemented = 502;
inline constexpr int kBadSequence = 503;
inline constexpr int kParameterNotImplemented = 504;
inline constexpr int kDataProtectionRequired = 521;
inline constexpr int kNetworkProtocolNotSupported = 522;
inline constexpr int kNotLoggedIn = 530;
inline constexpr int kPolicyDenied = 534;
inline constexpr int kProtectionLevelNotSupported = 536;
// stat_for_command() uses this when the path is of the wrong kind.
inline constexpr int kFileUnavailable = 550;
inline constexpr int kExceededStorage = 552;
inline constexpr int kFileNameNotAllowed = 553;

}  // namespace tarvex::server::reply_codes

#endif
