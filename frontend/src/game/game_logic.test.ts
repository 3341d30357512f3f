import { describe, expect, it } from 'vitest';
import type { PackProgress } from '../bridge';
import { download_bar_model, type ProgressEntry } from './download_bar_model';
import {
  append_log_line,
  exit_is_unclean,
  exit_title,
  progress_entry,
  read_exit,
  read_progress,
} from './game_events';

const MIB = 1024 * 1024;

function entry(over: Partial<ProgressEntry>): ProgressEntry {
  return { server: 'tfg', phase: 'progress', done: 0, total: 0, speed: 0, stage: 'pack', ...over };
}

describe('download bar', () => {
  it.each<[string, ProgressEntry | undefined, boolean, object]>([
    [
      'no entry yet',
      undefined,
      false,
      {
        determinate: false,
        head: 'Скачиваем сборку',
        foot: 'Обычно это занимает несколько минут',
        valuetext: 'идёт подготовка',
        fill: 100,
      },
    ],
    [
      'halfway at 1,572,864 B/s',
      entry({ done: 50 * MIB, total: 100 * MIB, speed: 1_572_864 }),
      false,
      { determinate: true, percent: 50, foot: '50 МБ из 100 МБ · 1,5 МБ/с', valuetext: '50%', fill: 50 },
    ],
    [
      'done above total',
      entry({ done: 101, total: 100, speed: 5 }),
      false,
      { determinate: false, percent: 0, foot: 'Обычно это занимает несколько минут' },
    ],
    ['total 0', entry({ done: 0, total: 0 }), false, { determinate: false, fill: 100 }],
    ['999 of 1000', entry({ done: 999, total: 1000 }), false, { determinate: true, percent: 99 }],
    ['1000 of 1000', entry({ done: 1000, total: 1000 }), false, { determinate: true, percent: 100 }],
    [
      'paused: no speed, the head says so',
      entry({ done: 10 * MIB, total: 20 * MIB, speed: 3 * MIB }),
      true,
      { determinate: true, head: 'Пауза', foot: '10 МБ из 20 МБ', stage: 'Скачиваем сборку' },
    ],
    [
      'paused before anything is counted',
      undefined,
      true,
      { determinate: false, head: 'Пауза', foot: 'Загрузка на паузе — скачанное сохранено' },
    ],
    [
      'a speed of 0 is left out',
      entry({ done: 1 * MIB, total: 2 * MIB, speed: 0 }),
      false,
      { foot: '1 МБ из 2 МБ' },
    ],
    [
      'a java phase event keeps the bar moving without a percent',
      entry({ phase: 'java', stage: 'java', done: 5, total: 10 }),
      false,
      { determinate: false, head: 'Готовим Java' },
    ],
    [
      'then the next progress event shows the percent under the stage',
      entry({ phase: 'progress', stage: 'runtime', done: 5, total: 10 }),
      false,
      { determinate: true, percent: 50, head: 'Ставим Minecraft и Forge' },
    ],
    [
      'an unknown stage counts as the pack',
      entry({ stage: 'assets' }),
      false,
      { head: 'Скачиваем сборку' },
    ],
    ['a stage named like an object key', entry({ stage: 'toString' }), false, { head: 'Скачиваем сборку' }],
  ])('%s', (_name, progress, paused, expected) => {
    expect(download_bar_model(progress, paused)).toMatchObject(expected);
  });
});

describe('progress events', () => {
  const event = (phase: string): PackProgress => ({ server: 'tfg', phase, done: 1, total: 2, speed: 3 });

  it('names the stage on phase events and keeps it for progress ones', () => {
    let current: ProgressEntry | undefined;
    const stages = ['pack', 'progress', 'java', 'progress', 'runtime', 'progress', 'done'].map(
      (phase) => (current = progress_entry(current, event(phase))).stage,
    );
    expect(stages).toEqual(['pack', 'pack', 'java', 'java', 'runtime', 'runtime', 'runtime']);
    // After a cancel the entry is gone: a late progress event has no stage.
    expect(progress_entry(undefined, event('progress')).stage).toBeNull();
  });

  it.each<[unknown, PackProgress | null]>([
    [{ server: 'tfg', phase: 'progress', done: 5, total: 9, speed: 1 }, { server: 'tfg', phase: 'progress', done: 5, total: 9, speed: 1 }],
    [{ server: 'tfg', phase: 'progress', done: -5, total: 'x' }, { server: 'tfg', phase: 'progress', done: 0, total: 0, speed: 0 }],
    [{ phase: 'done' }, null],
    ['tfg', null],
    [null, null],
  ])('reads %j', (payload, expected) => {
    expect(read_progress(payload)).toEqual(expected);
  });
});

describe('game log buffer', () => {
  it('keeps 1,501 lines after the 2,001st: lines 501 to 2,001', () => {
    const buffer: string[] = [];
    for (let i = 1; i <= 2000; i++) append_log_line(buffer, `line ${i}`);
    expect(buffer).toHaveLength(2000);
    append_log_line(buffer, 'line 2001');
    expect(buffer).toHaveLength(1501);
    expect(buffer[0]).toBe('line 501');
    expect(buffer.at(-1)).toBe('line 2001');
  });
});

describe('game exit', () => {
  it.each<[unknown, string, boolean]>([
    [{ server: 'tfg', code: 0, error: null }, 'Игра закрылась. Код: 0.', false],
    [{ server: 'tfg', code: null, error: null }, 'Игра закрылась. Код: —.', false],
    [{ server: 'tfg', code: null, error: 'Файл: нет такого файла' }, 'Игра закрылась. Код: —.', true],
    [{ server: 'tfg', code: 1, error: null }, 'Игра закрылась. Код: 1.', true],
    [{ server: 'tfg', code: -1, error: null }, 'Игра закрылась. Код: -1.', true],
    [{ server: 'tfg', code: 1.5, error: null }, 'Игра закрылась. Код: —.', false],
  ])('%j', (payload, title, unclean) => {
    const x = read_exit(payload)!;
    expect(exit_title(x)).toBe(title);
    expect(exit_is_unclean(x)).toBe(unclean);
  });
});
