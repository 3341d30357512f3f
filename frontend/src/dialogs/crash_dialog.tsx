// Shown when the game ends badly: the likely cause, a note, the report with the logs, and the
// game's log to copy. It stays open across a second bad exit, keeping the note and the result.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { crash_diagnosis } from './crash_diagnosis';

export type CrashRequest = { title: string; lines: string[]; server: string | null };

const NOTE_LIMIT = 500;
const COPY_STATE_MS = 2500;

// The clipboard when the web view offers it, else the document's copy command on a hidden text
// area. Never throws.
export async function copy_text(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // falls back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  try {
    document.body.appendChild(area);
    area.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export function CrashDialog({ request, onClose }: { request: CrashRequest; onClose: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  const [note, setNote] = useState('');
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [sending, setSending] = useState(false);
  const [copy, setCopy] = useState<'ok' | 'fail' | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const diagnosis = useMemo(
    () => crash_diagnosis(request.title, request.lines),
    [request.title, request.lines],
  );

  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal?.();
    return () => clearTimeout(copyTimer.current);
  }, []);

  const sent = result?.ok === true;

  const send = () => {
    setSending(true);
    const message = note === '' ? request.title : `${request.title}\n${note}`;
    invoke_reported('send_report', { server: request.server, message })
      .then(
        () => setResult({ ok: true, text: 'Отчёт с логами отправлен — спасибо!' }),
        (rejection) =>
          setResult({
            ok: false,
            text: `Не удалось отправить отчёт: ${error_text(rejection)}. Скопируй лог кнопкой ниже и отправь его в поддержку.`,
          }),
      )
      .finally(() => setSending(false));
  };

  const copy_log = () => {
    void copy_text(request.lines.join('\n')).then((copied) => {
      setCopy(copied ? 'ok' : 'fail');
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopy(null), COPY_STATE_MS);
    });
  };

  const lines = request.lines.length;
  return (
    <dialog
      ref={ref}
      class="dlg dlg-crash"
      aria-labelledby="dlg-crash-title"
      aria-describedby="dlg-crash-hint"
      onClose={onClose}
    >
      <span class="dlg-glyph" aria-hidden="true" />
      <h2 id="dlg-crash-title">{diagnosis.heading}</h2>
      <p id="dlg-crash-hint">{diagnosis.hint}</p>
      <p class="dlg-exit">{request.title}</p>
      <label class="field">
        <span class="field-label">
          Что ты делал перед ошибкой? <span class="muted">(необязательно)</span>
        </span>
        <textarea
          class="inp"
          rows={2}
          maxLength={NOTE_LIMIT}
          placeholder="Например: заходил на сервер после обновления…"
          value={note}
          onInput={(event) => setNote((event.currentTarget as HTMLTextAreaElement).value)}
        />
      </label>
      {result && (
        <p class={result.ok ? 'ok-line' : 'alert-line'} role="status">
          {result.text}
        </p>
      )}
      {copy === 'fail' && (
        <p class="alert-line" role="alert">
          Не удалось скопировать. Разверни лог ниже и выдели его вручную.
        </p>
      )}
      <details class="dlg-log">
        <summary>
          Технический лог{lines > 0 && ` · ${lines} строк`}
        </summary>
        <pre class="log" tabIndex={0}>
          {lines > 0 ? request.lines.join('\n') : 'Лог пуст'}
        </pre>
      </details>
      <div class="dlg-actions">
        <div class="dlg-links">
          <button type="button" class="linkbtn" data-copy onClick={copy_log}>
            {copy === 'ok' ? 'Скопировано' : 'Скопировать лог'}
          </button>
          <button
            type="button"
            class="linkbtn"
            title="Открыть папку с архивами логов"
            onClick={() =>
              invoke_reported('open_folder', { server: null, sub: 'reports' }).catch(() => {})
            }
          >
            Открыть папку отчётов
          </button>
          <span class="sr-only" role="status">
            {copy === 'ok' ? 'Лог скопирован' : copy === 'fail' ? 'Не удалось скопировать лог' : ''}
          </span>
        </div>
        <button type="button" class="btn btn-ghost btn-sm" onClick={() => ref.current?.close()}>
          Закрыть
        </button>
        <button
          type="button"
          class="btn btn-sun themed btn-sm"
          data-send
          disabled={sending || sent}
          aria-busy={sending}
          onClick={send}
        >
          {sending ? 'Отправляем…' : sent ? 'Отправлено' : 'Отправить отчёт'}
        </button>
      </div>
    </dialog>
  );
}
