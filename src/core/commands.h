// The UI dispatcher and the command handlers it calls. Handlers run after the
// dispatcher's acknowledge; each either answers at once or starts a runner
// and makes it the current task.
#pragma once

#include <cstddef>

struct ProxyServer;
struct UmpClient;

constexpr int kMaxUiTokens = 64;

// The device under test that commands work on (null when none is ready).
UmpClient* currentTarget(ProxyServer* server);

void handleRequest(ProxyServer* server, char* text);

// Reads text with "%d"; on failure replies "非法%s '%s'" and returns false.
bool parseIntArg(ProxyServer* server, const char* what, const char* text, int* out);
// Copies into destination (128 bytes) everything before the count-th
// occurrence of separator[0], counted from the end of text.
void extractSubstring(const char* text, const char* separator, int count, char* destination);

// Measurement and RF test commands: "check" (check_commands.cpp), the RF
// calibrations of "measure" (measure_commands.cpp), and the RF signal tests
// "start", "stop", "prepare" and "measure phaseNoise" (signal_commands.cpp).
void handleCheckRequest(ProxyServer* server, char** tokens, int count);
void handleMeasureRequest(ProxyServer* server, char** tokens, int count);
// The "phaseNoise" row of "measure", called after the checks that every
// "measure" shares (reload state, token count, target).
void handleMeasurePhaseNoise(ProxyServer* server, UmpClient* target, char** tokens, int count);
void handleStartRequest(ProxyServer* server, char** tokens, int count);
void handleStopRequest(ProxyServer* server, char** tokens, int count);
void handlePrepareRequest(ProxyServer* server, char** tokens, int count);
// Analyzer probes "ta1", "ta2", "ta3": no reply at all.
void handleAnalyzerProbe(ProxyServer* server, char** tokens, int count);

// Device administration commands: registration, identity, "add" and the
// self-test shortcuts (admin_commands.cpp).
void handleRegisterRequest(ProxyServer* server, char** tokens, int count);
void handleCpuidRequest(ProxyServer* server, UmpClient* target, const char* name);
void handleGetSnRequest(ProxyServer* server, const char* session, UmpClient* target, const char* what);
void handleAddRequest(ProxyServer* server, char** tokens, int count);
void handleResetRequest(ProxyServer* server, char** tokens, int count);
// Starts the factory self-test task with a parameter text of key=value words
// (built in kDescriptionSize bytes) and makes it the current task; the
// shortcuts, "test fac_sip" and "upgrade ram|rom" all come through here.
constexpr size_t kDescriptionSize = 512;
void startSelfTest(ProxyServer* server, UmpClient* target, const char* description);
// Factory self-test shortcuts: "gpio", "extopen", "channel", "bypass".
void handleGpioRequest(ProxyServer* server, char** tokens, int count);
void handleExtopenRequest(ProxyServer* server, char** tokens, int count);
void handleChannelRequest(ProxyServer* server, char** tokens, int count);
void handleBypassRequest(ProxyServer* server, char** tokens, int count);

// Device service commands (service_commands.cpp): properties, calibration
// files, upgrade, reboot and the factory checks.
void handleTestRequest(ProxyServer* server, char** tokens, int count);
void handleLoadRequest(ProxyServer* server, char** tokens, int count);
void handleSaveRequest(ProxyServer* server, char** tokens, int count);
void handleUpgradeRequest(ProxyServer* server, char** tokens, int count);
void handleGetPropRequest(ProxyServer* server, UmpClient* target, const char* page, const char* tag);
void handleSetPropRequest(ProxyServer* server, UmpClient* target, const char* page, const char* tag, const char* data,
                          const char* length);
void handleRebootRequest(ProxyServer* server, char** tokens, int count);
void handleLedRequest(ProxyServer* server, char** tokens, int count);
void handleCleanRequest(ProxyServer* server, char** tokens, int count);
void handleClearDeviceSnRequest(ProxyServer* server, char** tokens, int count);

// Help text and property catalogue.
void handleHelpRequest(ProxyServer* server, char** tokens, int count);
void handlePropCatalogue(ProxyServer* server, char** tokens, int count);
