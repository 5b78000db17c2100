// The thread count a context or upscaler computes with.
#pragma once

// requested, lowered to four per hardware thread and at most 1024 (with a log line): every graph
// runs that many workers, and an absurd count exhausts the process's threads or overflows the
// executor's task counters, both fatal. A count below 1 is returned as it is.
int sd_capped_thread_count(int requested);
