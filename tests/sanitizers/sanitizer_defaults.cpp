// Run-time defaults for the sanitizer builds, linked into every program of
// such a build so they hold however the program is started: by ctest, by the
// smoke test in its scrubbed environment, or as a game client the launcher
// starts. ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS from the
// environment still override any of them.
//
// VDM_SANITIZER_DIR is this folder; the suppression files name only code that
// is not ours (the desktop libraries), so our own leaks and races still fail.

#ifndef VDM_SANITIZER_DIR
#error "VDM_SANITIZER_DIR must name the folder holding the suppression files"
#endif

extern "C" {

#if defined(VDM_SANITIZER_ASAN)
// Use-after-return catches a coroutine frame or a callback that outlives the
// stack it points into; the init-order checks catch globals read too early.
const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
         "strict_init_order=1:detect_invalid_pointer_pairs=0:abort_on_error=0";
}
const char* __lsan_default_options() {
  return "suppressions=" VDM_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}
const char* __ubsan_default_options() {
  return "suppressions=" VDM_SANITIZER_DIR "/ubsan.supp:print_stacktrace=1:halt_on_error=1";
}
#endif

#if defined(VDM_SANITIZER_TSAN)
const char* __tsan_default_options() {
  return "suppressions=" VDM_SANITIZER_DIR
         "/tsan.supp:second_deadlock_stack=1:print_suppressions=0";
}
#endif

}  // extern "C"
