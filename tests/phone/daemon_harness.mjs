// Drives the daemon's end-to-end-encryption harness (qv_e2ee_harness) over
// its standard streams: one JSON command per line, answered by the messages
// its sink queued and then an acknowledgement.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { fromB64u } from './phone_crypto.mjs';

export class DaemonHarness {
  constructor(program) {
    this.dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-phone-'));
    this.child = spawn(program, [this.dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  #nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      this.waiters.push(resolve);
      this.exited.then((code) => reject(new Error(`harness exited (${code}) before answering`)));
    });
  }

  // Runs one command. `messages` are what the sink queued meanwhile: text
  // envelopes as {envelope, text} (parsed, and as queued), binary frames as {frame: Buffer}.
  async command(cmd, fields = {}) {
    this.child.stdin.write(`${JSON.stringify({ cmd, ...fields })}\n`);
    const messages = [];
    for (;;) {
      const line = JSON.parse(await this.#nextLine());
      if ('ack' in line) {
        if (line.error) throw new Error(`${cmd}: ${line.error}`);
        return { ack: line, messages };
      }
      messages.push('binary' in line ? { frame: fromB64u(line.binary) } : { envelope: line.out, text: line.text });
    }
  }

  async close() {
    this.child.stdin.end();
    const code = await this.exited;
    fs.rmSync(this.dataDir, { recursive: true, force: true });
    if (code !== 0) throw new Error(`harness exited with ${code}`);
  }
}
