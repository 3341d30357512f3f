// A screenshot large, with the previous and next ones a key or a click away. It is open while it
// is drawn.
import { useEffect, useRef } from 'preact/hooks';
import { assetUrl } from '../bridge';
import { screenshot_date } from './mod_names';

export function ScreenshotViewer({
  shots,
  index,
  onIndex,
  onClose,
}: {
  shots: readonly string[];
  index: number;
  onIndex: (index: number) => void;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal?.();
    closeButton.current?.focus();
  }, []);

  const count = shots.length;
  const step = (by: number) => {
    if (count > 0) onIndex((((index + by) % count) + count) % count);
  };
  const path = index < count ? shots[index] : null;
  const date = path === null ? '' : screenshot_date(path);
  return (
    <dialog
      ref={ref}
      class="viewer"
      aria-label="Скриншот"
      onClose={onClose}
      onClick={(event) => {
        if (event.target === ref.current) ref.current?.close();
      }}
      onKeyDown={(event) => {
        if (event.key === 'ArrowLeft') step(-1);
        else if (event.key === 'ArrowRight') step(1);
      }}
    >
      {path !== null && (
        <>
          <img src={assetUrl(path)} width={1920} height={1080} alt={`Скриншот от ${date}`} />
          <div class="viewer-cap">
            <span class="tabular">
              {index + 1} / {count} · {date}
            </span>
            <span class="viewer-btns">
              <button
                type="button"
                class="btn btn-ghost btn-xs"
                aria-label="Предыдущий"
                onClick={() => step(-1)}
              >
                ←
              </button>
              <button
                type="button"
                class="btn btn-ghost btn-xs"
                aria-label="Следующий"
                onClick={() => step(1)}
              >
                →
              </button>
              <button
                ref={closeButton}
                type="button"
                class="btn btn-ghost btn-xs"
                onClick={() => ref.current?.close()}
              >
                Закрыть
              </button>
            </span>
          </div>
        </>
      )}
    </dialog>
  );
}
