// The page's own title bar: it moves the window, a double press on it maximises, and it holds
// the three window buttons. Every window call swallows its rejection: a button of a window that
// is already gone simply does nothing.
import { currentWindow } from '../bridge';

const quiet = (promise: Promise<unknown>) => {
  promise.catch(() => {});
};

// Only a press on the marked element itself moves the window (never one on a button inside).
function onDragRegionDown(event: MouseEvent) {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement | null;
  if (!target?.hasAttribute('data-drag-region')) return;
  if (event.detail === 2) {
    quiet(currentWindow.toggleMaximize());
  } else if (event.detail === 1) {
    quiet(currentWindow.startDragging());
  }
}

export function TitleBar({ version, maximised }: { version: string; maximised: boolean }) {
  const maxLabel = maximised ? 'Восстановить размер' : 'Развернуть';
  return (
    <header class="lw-bar" data-drag-region onMouseDown={onDragRegionDown}>
      <span class="brand-mark" data-drag-region aria-hidden="true" />
      <span class="lw-word" data-drag-region>
        ZERN
      </span>
      {version && (
        <span class="ver" data-drag-region>
          Лаунчер {version}
        </span>
      )}
      <div class="lw-ctl">
        <button
          type="button"
          class="win-btn"
          aria-label="Свернуть"
          title="Свернуть"
          data-win="minimize"
          onClick={() => quiet(currentWindow.minimize())}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1 5.5h8" />
          </svg>
        </button>
        <button
          type="button"
          class="win-btn"
          aria-label={maxLabel}
          title={maxLabel}
          data-win="maximize"
          onClick={() => quiet(currentWindow.toggleMaximize())}
        >
          {maximised ? (
            <svg viewBox="0 0 10 10" aria-hidden="true">
              <path d="M1.5 3.5h5v5h-5z M3.5 3.5v-2h5v5h-2" />
            </svg>
          ) : (
            <svg viewBox="0 0 10 10" aria-hidden="true">
              <path d="M1.5 1.5h7v7h-7z" />
            </svg>
          )}
        </button>
        <button
          type="button"
          class="win-btn win-close"
          aria-label="Закрыть"
          title="Закрыть"
          data-win="close"
          onClick={() => quiet(currentWindow.close())}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" />
          </svg>
        </button>
      </div>
    </header>
  );
}
