// The settings screen's building blocks: a titled group, a switch row, a path with its picker
// and the game window's size pair.
import type { ComponentChildren } from 'preact';
import { check_number_text, HEIGHT_RANGE, size_error_parts, WIDTH_RANGE } from './settings_logic';
import type { SizeField } from './use_settings_form';

export const textFieldProps = { spellcheck: false, translate: false, autocomplete: 'off' } as const;

// What the player typed into the field an event came from.
export const typed = (event: Event) => (event.currentTarget as HTMLInputElement).value;

export function Group({
  id,
  title,
  children,
}: {
  id: string;
  title: string;
  children: ComponentChildren;
}) {
  return (
    <div class="set-group" role="group" aria-labelledby={id}>
      <h3 class="legend" id={id}>
        {title}
      </h3>
      {children}
    </div>
  );
}

export function Toggle({
  title,
  hint,
  checked,
  onChange,
  name,
}: {
  title: string;
  hint: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  name: string;
}) {
  return (
    <label class="toggle-row">
      <span class="toggle-text">
        <span class="toggle-title">{title}</span>
        <span class="hint">{hint}</span>
      </span>
      <input
        type="checkbox"
        role="switch"
        class="switch-t"
        name={name}
        checked={checked}
        onChange={(event) => onChange((event.currentTarget as HTMLInputElement).checked)}
      />
    </label>
  );
}

// A file or folder typed by hand or chosen with the desktop's picker.
export function PathField({
  id,
  label,
  name,
  value,
  placeholder,
  hint,
  onInput,
  onBlur,
  onBrowse,
}: {
  id: string;
  label: string;
  name: string;
  value: string;
  placeholder: string;
  hint: string;
  onInput: (text: string) => void;
  onBlur: () => void;
  onBrowse: () => void;
}) {
  return (
    <>
      <label class="field-label" for={id}>
        {label}
      </label>
      <div class="with-btn">
        <input
          id={id}
          class="inp"
          name={name}
          value={value}
          placeholder={placeholder}
          onInput={(event) => onInput(typed(event))}
          onBlur={onBlur}
          {...textFieldProps}
        />
        <button type="button" class="btn btn-ghost btn-sm" onClick={onBrowse}>
          Обзор…
        </button>
      </div>
      <p class="hint">{hint}</p>
    </>
  );
}

// Width × height as typed; a field's check shows only once it has lost the focus.
export function SizeFields({
  text,
  touched,
  onInput,
  onBlur,
}: {
  text: Record<SizeField, string>;
  touched: Record<SizeField, boolean>;
  onInput: (field: SizeField, text: string) => void;
  onBlur: (field: SizeField) => void;
}) {
  const error = {
    width: touched.width ? check_number_text(text.width, ...WIDTH_RANGE) : null,
    height: touched.height ? check_number_text(text.height, ...HEIGHT_RANGE) : null,
  };
  const line = size_error_parts(error.width, error.height);
  const field = (name: SizeField, label: string, errorId: string) => (
    <label>
      <span class="sub-label">{label}</span>
      <input
        class="inp"
        name={name}
        inputMode="numeric"
        value={text[name]}
        aria-invalid={error[name] !== null}
        aria-describedby={error[name] ? errorId : undefined}
        onInput={(event) => onInput(name, typed(event))}
        onBlur={() => onBlur(name)}
        {...textFieldProps}
      />
    </label>
  );
  return (
    <>
      <span class="field-label">Размер окна, пикселей</span>
      <div class="res">
        {field('width', 'Ширина', 'res-err-w')}
        <span class="res-x" aria-hidden="true">
          ×
        </span>
        {field('height', 'Высота', 'res-err-h')}
      </div>
      {(line.width || line.height) && (
        <p class="field-err" role="alert">
          {line.width && <span id="res-err-w">{line.width}</span>}
          {line.width && line.height && ' '}
          {line.height && <span id="res-err-h">{line.height}</span>}
        </p>
      )}
    </>
  );
}
