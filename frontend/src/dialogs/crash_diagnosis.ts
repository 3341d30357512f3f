// The likely cause of a game that ended badly, read from its exit title and the end of its log.

export type Diagnosis = { heading: string; hint: string };

const ROWS: ReadonlyArray<[RegExp, string, string]> = [
  [
    /OutOfMemoryError|Could not reserve enough space/i,
    'Игре не хватило памяти.',
    'Увеличь оперативную память в настройках (или закрой браузер и другие программы).',
  ],
  [
    /EXCEPTION_ACCESS_VIOLATION|libGL|OpenGL|GLFW error/i,
    'Проблема с видеодрайвером.',
    'Обнови драйвер видеокарты и перезапусти компьютер.',
  ],
  [
    /Mixin apply.*failed|ModLoadingException|Missing or unsupported mandatory dependencies/i,
    'Не загрузился один из модов.',
    'Открой вкладку «Моды» и проверь, что нужный мод включён. Если всё включено — нажми «Отправить отчёт», мы посмотрим логи.',
  ],
  [
    /подпис|signature/i,
    'Сборка не прошла проверку подписи.',
    'Это защита от подмены файлов. Попробуй позже. Если повторится — отправь отчёт.',
  ],
  [
    /сеть|network|timed out|connection|dns/i,
    'Проблема с интернетом.',
    'Проверь подключение или VPN и попробуй снова.',
  ],
  [/место|No space left|disk/i, 'На диске не хватает места.', 'Освободи место на диске и повтори.'],
  [
    /java/i,
    'Проблема с Java.',
    'Очисти поле «Своя Java» в настройках — лаунчер скачает нужную сам.',
  ],
];

const DIAGNOSIS_LINES = 400;

export function crash_diagnosis(title: string, lines: readonly string[]): Diagnosis {
  const text = `${title}\n${lines.slice(-DIAGNOSIS_LINES).join('\n')}`;
  for (const [pattern, heading, hint] of ROWS) {
    if (pattern.test(text)) return { heading: heading.replace(/\.$/, ''), hint };
  }
  return {
    heading: 'Игра неожиданно закрылась',
    hint: 'Отправь отчёт — мы посмотрим логи и подскажем.',
  };
}
