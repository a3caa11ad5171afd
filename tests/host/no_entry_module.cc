// A loadable module without Taskstart: the host must refuse it by name.
extern "C" __attribute__((visibility("default"))) int taskstart(void*) { return 0; }
