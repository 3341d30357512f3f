// The native events of a pack update and of a game, read at the boundary: a payload of another
// shape is dropped or completed, so that no screen meets a missing field.
import type { GameExit, PackProgress } from '../bridge';
import type { ProgressEntry } from './download_bar_model';

export const LOG_LIMIT = 2000;
const LOG_DROP = 500;

// Appends one game line; past the limit the oldest 500 lines go at once, so that trimming is
// rare however fast the game writes.
export function append_log_line(buffer: string[], line: string): void {
  buffer.push(line);
  if (buffer.length > LOG_LIMIT) buffer.splice(0, LOG_DROP);
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
}

export function read_progress(payload: unknown): PackProgress | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.server !== 'string' || typeof p.phase !== 'string') return null;
  return {
    server: p.server,
    phase: p.phase,
    done: count(p.done),
    total: count(p.total),
    speed: count(p.speed),
  };
}

const STAGE_PHASES = new Set(['pack', 'java', 'runtime']);

// The new entry of a server's progress: a phase event names the stage, the others keep it.
export function progress_entry(previous: ProgressEntry | undefined, p: PackProgress): ProgressEntry {
  const stage = STAGE_PHASES.has(p.phase) ? p.phase : (previous?.stage ?? null);
  return { ...p, stage };
}

export function read_exit(payload: unknown): GameExit | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const x = payload as Record<string, unknown>;
  return {
    server: typeof x.server === 'string' ? x.server : '',
    code: typeof x.code === 'number' && Number.isInteger(x.code) ? x.code : null,
    error: typeof x.error === 'string' ? x.error : null,
  };
}

// A game that failed to start or ended with a code other than 0 opens the crash dialog.
export function exit_is_unclean(x: GameExit): boolean {
  return x.error !== null || (x.code !== null && x.code !== 0);
}

export function exit_title(x: GameExit): string {
  return `Игра закрылась. Код: ${x.code ?? '—'}.`;
}
