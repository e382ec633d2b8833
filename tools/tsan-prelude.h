/* Included first into every file of the ThreadSanitizer build (tools/run-tsan.sh).
   Functions cloned per processor and chosen at load time (target_clones) get resolvers that
   run before the sanitizer's runtime is up and crash the program at start; in this build
   they become plain functions. */
#define target_clones(...) noinline
