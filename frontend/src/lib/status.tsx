// Status pieces every screen uses.
import type { ComponentChildren } from 'preact';

export function LoadingLine({ label = 'Загрузка…', extra }: { label?: string; extra?: string }) {
  return (
    <p class={extra ? `loading ${extra}` : 'loading'} role="status" aria-live="polite">
      <span class="px-spin" aria-hidden="true" />
      {label}
    </p>
  );
}

export function AlertBox({
  children,
  onRetry,
  retryLabel = 'Повторить',
  sticky,
}: {
  children: ComponentChildren;
  onRetry?: () => void;
  retryLabel?: string;
  // Stays in view while the screen scrolls (a refusal about a field far down).
  sticky?: boolean;
}) {
  return (
    <div class={sticky ? 'alert sticky' : 'alert'} role="alert">
      <span class="alert-ico" aria-hidden="true" />
      <span class="alert-text">{children}</span>
      {onRetry && (
        <button type="button" class="btn btn-ghost btn-sm" onClick={onRetry}>
          {retryLabel}
        </button>
      )}
    </div>
  );
}

export function StateNotice({
  glyph = 'empty',
  title,
  children,
  action,
  compact,
}: {
  glyph?: 'empty' | 'error' | 'server' | 'box' | 'image';
  title: string;
  children?: ComponentChildren;
  action?: ComponentChildren;
  compact?: boolean;
}) {
  return (
    <div class={compact ? 'state state-sm' : 'state'}>
      <span class={`state-glyph g-${glyph}`} aria-hidden="true" />
      <b>{title}</b>
      {children && <p>{children}</p>}
      {action}
    </div>
  );
}
