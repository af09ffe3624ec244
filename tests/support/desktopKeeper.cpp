// Keeps the Wine desktop alive for a whole test run: one hidden window pumping messages.
// The harness starts it first, with no standard handles, so the desktop process Wine starts for
// it never holds a test's output pipe open.
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.lpszClassName = "DesktopKeeper";
    if (!RegisterClassA(&wc)) return 1;
    if (!CreateWindowA("DesktopKeeper", "", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, instance,
                       nullptr))
        return 1;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}
