/* The COM thunk tests' client: calls each method of an ICalc object the image implements, as a COM client would. */
#include <windows.h>

#define EXPORT __declspec(dllexport)

/* ICalc: IUnknown, then Add, Scale and Times10, all stdcall. */
typedef struct ICalc ICalc;
typedef struct {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ICalc* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(ICalc* self);
    ULONG(STDMETHODCALLTYPE* Release)(ICalc* self);
    HRESULT(STDMETHODCALLTYPE* Add)(ICalc* self, long a, long b, long* sum);
    double(STDMETHODCALLTYPE* Scale)(ICalc* self, double x);
    long(STDMETHODCALLTYPE* Times10)(ICalc* self, short s);
} ICalcVtbl;
struct ICalc {
    const ICalcVtbl* lpVtbl;
};

static const GUID iidCalc = {0x5A1C0DE5, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
static const GUID iidOther = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

/* QueryInterface for ICalc (which 1) or for an interface the object lacks (which 0): 1 when it
   answered S_OK with the object itself, 2 when S_OK with another pointer, 3 when it refused and
   cleared the out pointer, else the HRESULT. */
EXPORT long comQuery(ICalc* p, int which) {
    void* out = (void*)1;
    HRESULT hr = p->lpVtbl->QueryInterface(p, which ? &iidCalc : &iidOther, &out);
    if (hr == S_OK) return out == p ? 1 : 2;
    if (hr == E_NOINTERFACE && out == 0) return 3;
    return hr;
}

EXPORT ULONG comAddRef(ICalc* p) { return p->lpVtbl->AddRef(p); }
EXPORT ULONG comRelease(ICalc* p) { return p->lpVtbl->Release(p); }

/* Add's sum, or its HRESULT when it failed. */
EXPORT long comAdd(ICalc* p, long a, long b) {
    long sum = 0;
    HRESULT hr = p->lpVtbl->Add(p, a, b, &sum);
    return hr == S_OK ? sum : hr;
}

/* Scale twice in a row, so that a thunk popping the wrong byte count shows in the second call. */
EXPORT double comScale(ICalc* p, double x) {
    double once = p->lpVtbl->Scale(p, x);
    return p->lpVtbl->Scale(p, once);
}

EXPORT long comTimes10(ICalc* p, short s) { return p->lpVtbl->Times10(p, s); }

/* Times10 from another thread: a thunk serves only the engine thread, so this answers E_FAIL. */
static DWORD WINAPI times10Thread(LPVOID p) { return (DWORD)((ICalc*)p)->lpVtbl->Times10((ICalc*)p, 1); }
EXPORT long comTimes10OnThread(ICalc* p) {
    DWORD code = 0;
    HANDLE t = CreateThread(NULL, 0, times10Thread, p, 0, NULL);
    if (!t) return 0;
    WaitForSingleObject(t, INFINITE);
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return (long)code;
}
