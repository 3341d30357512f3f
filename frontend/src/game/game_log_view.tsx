// The running game's output as the player follows it: the buffer's lines as plain text, kept
// scrolled to the newest line unless the player scrolled up to read.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { russian_plural } from '../lib/plural';

export function GameLogView({ lines, version }: { lines: readonly string[]; version: number }) {
  const pre = useRef<HTMLPreElement>(null);
  const pinned = useRef(true);

  useLayoutEffect(() => {
    const el = pre.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [version]);

  const count = lines.length;
  return (
    <section class="box game-log" aria-labelledby="game-log-head">
      <div class="panel-head">
        <h3 id="game-log-head">Лог игры</h3>
        <small class="muted tabular">
          {count} {russian_plural(count, 'строка', 'строки', 'строк')}
        </small>
      </div>
      <pre
        ref={pre}
        class="log"
        tabIndex={0}
        data-game-log
        onScroll={(event) => {
          const el = event.currentTarget as HTMLPreElement;
          pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {lines.join('\n')}
      </pre>
    </section>
  );
}
