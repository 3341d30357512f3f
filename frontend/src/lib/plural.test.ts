import { describe, expect, it } from 'vitest';
import { russian_plural } from './plural';

describe('russian_plural', () => {
  it.each([
    [0, 'модов'],
    [1, 'мод'],
    [2, 'мода'],
    [3, 'мода'],
    [4, 'мода'],
    [5, 'модов'],
    [11, 'модов'],
    [12, 'модов'],
    [14, 'модов'],
    [21, 'мод'],
    [22, 'мода'],
    [101, 'мод'],
    [111, 'модов'],
    [112, 'модов'],
    [1001, 'мод'],
  ])('%d %s', (n, word) => {
    expect(russian_plural(n, 'мод', 'мода', 'модов')).toBe(word);
  });
});
