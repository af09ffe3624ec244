// Sockets: non-blocking Winsock sockets as descriptors of kind 1, their notification window and primitives.
#pragma once
#include <windows.h>

#include <cstdint>

#include "platpc/ntFiles.h"

// The hidden ZYLKS window that receives every socket notice, 0 until made.
extern HWND socketWindow;
// Set once WSAStartup succeeded with version 2.0.
extern int winsockStarted;
// The sysOopRegistry slot of the image's socket address class, -1 until primitive 698 registers one.
extern int32_t socketAddressClassIndex;

// The message every socket notice arrives as.
constexpr UINT socketNoticeMessage = WM_USER;
// Winsock event masks: new sockets, accepted sockets, listening sockets.
constexpr long socketMaskNew = 59, socketMaskAccepted = 35, socketMaskListening = 8;
// Winsock errors the socket code tests for.
constexpr uint32_t wsaWouldBlock = 10035, wsaIsConnected = 10056, wsaNotConnected = 10057,
                   wsaNotInitialised = 10093, wsaHostNotFound = 11001, wsaNoData = 11004;

// The descriptor operations of kind 1: recv, send and the bytes waiting.
int sockDescRecv(IoDescriptor* d, void* buffer, uint32_t count, uint32_t* done, uint32_t* osError);
int sockDescSend(IoDescriptor* d, void* buffer, uint32_t count, uint32_t* done, uint32_t* osError);
int sockDescAvailable(IoDescriptor* d, uint32_t* count, uint32_t* osError);
extern const IoOperations socketOperations;

// The procedure of the ZYLKS window: socket notices signal their Semaphores.
LRESULT CALLBACK socketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Makes the notification window once; 1 when it exists.
int createSocketWindow();
// Signals the registered Semaphores of the socket's descriptor for one notice.
void socketEvent(uint32_t socket, uint32_t event);
// Marks a direction as noticed and signals the Semaphore in its registry slot, if any.
void signalRegisteredSemaphore(int32_t slot, uint32_t* pending);
// Closes every socket descriptor and destroys the notification window (at exit).
void closeAllSockets();
// Ends the use of Winsock when the window goes (not on the NT family).
void socketsCleanup();
// Writes "<call> err: <WSAGetLastError>" to standard error.
void reportSocketError(const char* callName);

// The per-socket primitives 630-634, 668, 670-678 and 685, then the name-service primitives.
void registerSocketPrimitives();
// The name-service primitives 640, 642, 643, 645, 647-649.
void registerSocketNamePrimitives();

// Checks the socket descriptors against the list and the registry; text of the first fault, or 0.
const char* verifySockets();
