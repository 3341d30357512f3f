// The page's command map held against the native command table, by a native probe that reads the
// map and asks the native table (tests/window/command_probe.cpp). CTest names the probe; a bare
// `npm test` has no native build to ask and says so.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { command_keys } from './bridge';

const probe = process.env.ZERN_COMMAND_PROBE;

describe('command map', () => {
  it.skipIf(!probe)('agrees with the native command table, names, keys, order and kinds', () => {
    const folder = mkdtempSync(join(tmpdir(), 'zern-command-map-'));
    try {
      const table = join(folder, 'page-commands.json');
      writeFileSync(table, JSON.stringify(command_keys));
      let output: string;
      try {
        output = execFileSync(probe!, [table], { encoding: 'utf8', timeout: 60_000 });
      } catch (error) {
        output = String((error as { stdout?: string }).stdout ?? error);
      }
      expect(JSON.parse(output)).toEqual([]);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
