// A file that hands a value to another process, which may read it the
// moment it exists: written under another name and renamed, so that whoever
// finds it finds all of it.
import { renameSync, writeFileSync } from 'node:fs';

export function writeWhole(path, text) {
  const part = `${path}.part`;
  writeFileSync(part, text);
  renameSync(part, path);
}
