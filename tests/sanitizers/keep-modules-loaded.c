/* Preloaded into the sanitizer run's programs: dlclose does nothing, so plug-in modules and the libraries
   they bring stay loaded until the process ends. LeakSanitizer looks for leaks at exit; memory that an
   unloaded module still pointed to from its globals would otherwise be reported as leaked from an
   "unknown module", with no name to tell whose it is. The program itself does not depend on modules
   being unloaded. */
int dlclose (void* handle)
{
    (void) handle;
    return 0;
}
