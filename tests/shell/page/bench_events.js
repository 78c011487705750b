// Counts the benchmark's events and says when the last has arrived.
import { invoke, listen } from './bridge.js';

let count = 0;
let expected = -1;
listen('bench', (payload) => {
  count += 1;
  if (payload.last) expected = payload.n + 1;
  if (count === expected) invoke('bench_done', { count });
});
invoke('bench_ready');
