// A yes-or-no question in the document's own modal dialog. Escape and "Отмена" close it, which
// cancels; only the confirm button confirms.
import { useEffect, useRef } from 'preact/hooks';

export type ConfirmRequest = {
  title: string;
  text: string;
  button: string;
  action: () => void;
};

export function ConfirmDialog({
  request,
  onConfirm,
  onCancel,
}: {
  request: ConfirmRequest;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const confirmed = useRef(false);

  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal?.();
  }, []);

  return (
    <dialog
      ref={ref}
      class="dlg dlg-confirm"
      aria-labelledby="dlg-confirm-title"
      aria-describedby="dlg-confirm-text"
      onClose={() => {
        if (!confirmed.current) onCancel();
      }}
    >
      <h2 id="dlg-confirm-title">{request.title}</h2>
      <p id="dlg-confirm-text">{request.text}</p>
      <div class="dlg-actions">
        <button type="button" class="btn btn-ghost btn-sm" onClick={() => ref.current?.close()}>
          Отмена
        </button>
        <button
          type="button"
          class="btn btn-danger btn-sm"
          data-confirm
          onClick={() => {
            confirmed.current = true;
            onConfirm();
          }}
        >
          {request.button}
        </button>
      </div>
    </dialog>
  );
}
