// The engine's release identification.
extern "C" const char engineBanner[] = "Quorbin(R) 7.2a Jun 23 2004";
