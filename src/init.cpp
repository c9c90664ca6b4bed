// The entry point R calls once when it loads the package's library. It
// stays free of R's headers, which only the host layer includes: the
// routine table and its registration live with the routines in host/.
struct _DllInfo;
void host_register(_DllInfo *dll);

extern "C" __attribute__((visibility("default"))) void R_init_tarnwell(_DllInfo *dll)
{
    host_register(dll);
}
