/* A library that takes libcurl's name and has none of its functions: the
   service must report a fetch it cannot make rather than fail. */
int not_libcurl(void) { return 0; }
