import { describe, expect, it } from 'vitest';
import {
  check_number_text,
  memory_fill,
  memory_label,
  memory_ticks,
  memory_value_text,
  size_error_parts,
} from './settings_logic';

describe('check_number_text', () => {
  it.each<[string, number, number, string | null]>([
    ['1920', 320, 7680, null],
    ['1920 ', 320, 7680, null],
    [' 320', 320, 7680, null],
    ['7680', 320, 7680, null],
    ['19a0', 320, 7680, 'Только цифры'],
    ['', 320, 7680, 'Только цифры'],
    ['-5', 320, 7680, 'Только цифры'],
    ['1e3', 320, 7680, 'Только цифры'],
    ['1 920', 320, 7680, 'Только цифры'],
    ['100', 320, 7680, 'От 320 до 7680'],
    ['7681', 320, 7680, 'От 320 до 7680'],
    ['239', 240, 4320, 'От 240 до 4320'],
  ])('%j in %d..%d', (text, min, max, error) => {
    expect(check_number_text(text, min, max)).toBe(error);
  });

  it.each<[string | null, string | null, string | null, string | null]>([
    [null, null, null, null],
    ['Только цифры', null, 'Ширина: только цифры.', null],
    [null, 'От 240 до 4320', null, 'Высота: от 240 до 4320.'],
    ['От 320 до 7680', 'Только цифры', 'Ширина: от 320 до 7680.', 'Высота: только цифры.'],
  ])('the error line for %j and %j', (width, height, widthPart, heightPart) => {
    expect(size_error_parts(width, height)).toEqual({ width: widthPart, height: heightPart });
  });
});

describe('memory slider', () => {
  it.each<[number, number, string, string, string[], number]>([
    [6144, 14336, '6 ГБ, максимум 14', '6 гигабайт', ['2', '6', '10', '14 ГБ'], (4096 / 12288) * 100],
    [6400, 14336, '6,5 ГБ, максимум 14', '6.5 гигабайт', ['2', '6', '10', '14 ГБ'], (4352 / 12288) * 100],
    [2048, 2048, '2 ГБ, максимум 2', '2 гигабайт', ['2', '1', '1', '2 ГБ'], 100],
    [8192, 8192, '8 ГБ, максимум 8', '8 гигабайт', ['2', '3', '6', '8 ГБ'], 100],
    [2048, 6000, '2 ГБ, максимум 5', '2 гигабайт', ['2', '2', '4', '5 ГБ'], 0],
  ])('%d of %d MiB', (ram, max, label, valueText, ticks, fill) => {
    expect(memory_label(ram, max)).toBe(label);
    expect(memory_value_text(ram)).toBe(valueText);
    expect(memory_ticks(max)).toEqual(ticks);
    expect(memory_fill(ram, max)).toBeCloseTo(fill);
  });
});
