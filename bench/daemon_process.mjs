// What the Node benchmarks measure of a daemon they started: its memory from
// /proc, the RSS once it has settled, and a free port to give it.
import fs from 'node:fs';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// RSS and its high-water mark, in MiB.
export function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kib('VmRSS') / 1024, hwm: kib('VmHWM') / 1024 };
}

// The RSS once it has stopped moving (within 1% over a second), at most 10 s.
export async function settled(pid) {
  let last = memory(pid).rss;
  for (let i = 0; i < 10; ++i) {
    await sleep(1000);
    const now = memory(pid).rss;
    if (Math.abs(now - last) <= last * 0.01) return now;
    last = now;
  }
  return last;
}

// The tests' own: a port the kernel had handed out (bound on 0, closed,
// handed on) could meanwhile go to an outgoing connection of another
// program before the daemon binds it.
export { freePort } from '../tests/phone/local_daemon.mjs';
