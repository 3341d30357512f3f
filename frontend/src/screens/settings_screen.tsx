// The settings panel saves every change by itself, each field after its own delay; text fields
// at the latest when they lose the focus, and a tab change saves first. Saves may overlap: a
// change made while one is in flight becomes the next pending record, which neither the older
// save's success nor its failure may overwrite.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { openDialog, type Settings } from '../bridge';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { page_platform } from '../lib/platform';
import { AlertBox, LoadingLine } from '../lib/status';
import { apply_world, stored_world, WORLD_KEY, write_stored } from '../lib/storage';
import {
  check_number_text,
  HEIGHT_RANGE,
  memory_fill,
  memory_label,
  memory_ticks,
  memory_value_text,
  RAM_MIN,
  RAM_STEP,
  size_error_parts,
  WIDTH_RANGE,
} from './settings_logic';

// The save action the root runs before leaving the tab; resolves whether everything is saved.
export type SaveSlot = { current: () => Promise<boolean> };

const DEFAULT_DELAY = 400;
// Fields saved only on blur, on a tab change or with the next timed save.
const ON_BLUR = -1;
const INDICATOR_MS = 2200;

const JAVA_PLACEHOLDER = {
  windows: 'C:\\Program Files\\Java\\…\\bin\\javaw.exe',
  macos: '/Library/Java/JavaVirtualMachines/…/bin/java',
  linux: '/usr/lib/jvm/…/bin/java',
};

// The desktop's picker for one file or folder; null when the player cancels.
export async function pick_path(options: {
  directory: boolean;
  title: string;
}): Promise<string | null> {
  const picked = await openDialog(
    Object.freeze({ multiple: false, directory: options.directory, title: options.title }),
  );
  return typeof picked === 'string' ? picked : null;
}

const textFieldProps = { spellcheck: false, translate: false, autocomplete: 'off' } as const;

function Group({ id, title, children }: { id: string; title: string; children: ComponentChildren }) {
  return (
    <div class="set-group" role="group" aria-labelledby={id}>
      <h3 class="legend" id={id}>
        {title}
      </h3>
      {children}
    </div>
  );
}

function Toggle({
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

export function SettingsScreen({
  hidden,
  onDirty,
  saveSlot,
  onSaved,
}: {
  hidden: boolean;
  onDirty: (dirty: boolean) => void;
  saveSlot: SaveSlot;
  // A save empties the launcher's release cache: the server list is asked again, or the next
  // update or launch would be refused.
  onSaved?: () => void;
}) {
  const [settings, setSettingsState] = useState<Settings | null>(null);
  const [maxRam, setMaxRam] = useState(8192);
  const [loadError, setLoadError] = useState('');
  const [saveError, setSaveError] = useState('');
  const [saved, setSaved] = useState(false);
  const [widthText, setWidthText] = useState('');
  const [heightText, setHeightText] = useState('');
  const [touched, setTouched] = useState({ width: false, height: false });
  const [night, setNight] = useState(() => stored_world() === 'rpg');

  // The copy the timers and replies work on; the state above only draws it.
  const copy = useRef<Settings | null>(null);
  const pending = useRef<Settings | null>(null);
  // The record of the latest save and that save while it runs.
  const taken = useRef<Settings | null>(null);
  const saving = useRef<Promise<boolean> | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout>>();
  const indicatorTimer = useRef<ReturnType<typeof setTimeout>>();
  const sizes = useRef({ width: '', height: '' });
  const mounted = useRef(true);

  const setCopy = (next: Settings) => {
    copy.current = next;
    setSettingsState(next);
  };

  // Sends one taken record. Only the latest record taken may clear the dirty flag or come back
  // as pending on a failure: an older one is a part of it, and sending it again would undo the
  // newer changes.
  const send = async (record: Settings): Promise<boolean> => {
    const latest = () => pending.current === null && taken.current === record;
    try {
      const reply = await invoke_reported('save_settings', { settings: record });
      onSaved?.();
      if (mounted.current && latest() && copy.current) {
        setCopy({ ...copy.current, width: reply.width, height: reply.height });
        onDirty(false);
        setSaveError('');
        setSaved(true);
        clearTimeout(indicatorTimer.current);
        indicatorTimer.current = setTimeout(() => setSaved(false), INDICATOR_MS);
      }
      return true;
    } catch (rejection) {
      // A newer save took these changes along and answers for them.
      if (taken.current !== record) return false;
      if (pending.current === null) pending.current = record;
      // A tab change may have cleared the flag while this save was in flight; the changes are
      // still unsaved.
      onDirty(true);
      if (mounted.current) setSaveError(error_text(rejection));
      return false;
    }
  };

  const save_pending = (): Promise<boolean> => {
    clearTimeout(saveTimer.current);
    const record = pending.current;
    if (!record) {
      // The latest changes may be on their way already: a field's blur takes them just before
      // the click on a tab that caused it. Whether they are saved is that save's answer.
      if (saving.current) return saving.current;
      onDirty(false);
      return Promise.resolve(true);
    }
    pending.current = null;
    taken.current = record;
    // One save after another: the native side runs each call on a thread of its own, so two
    // saves at once could land in either order and leave the older record on disk.
    const before = saving.current;
    const save = before ? before.then(() => send(record)) : send(record);
    saving.current = save;
    void save.then(() => {
      if (saving.current === save) saving.current = null;
    });
    return save;
  };
  saveSlot.current = save_pending;

  const schedule_save = (change: Partial<Settings>, delay = DEFAULT_DELAY) => {
    if (!copy.current) return;
    const merged = { ...copy.current, ...change };
    setCopy(merged);
    pending.current = merged;
    onDirty(true);
    setSaved(false);
    clearTimeout(saveTimer.current);
    if (delay >= 0) saveTimer.current = setTimeout(() => void save_pending(), delay);
  };

  const load = () => {
    setLoadError('');
    invoke_reported('get_settings').then(
      (reply) => {
        if (!mounted.current) return;
        const loaded = reply.settings;
        setCopy({ ...loaded, ram_mb: Math.min(loaded.ram_mb, reply.max_ram_mb) });
        sizes.current = { width: String(loaded.width), height: String(loaded.height) };
        setWidthText(sizes.current.width);
        setHeightText(sizes.current.height);
        setMaxRam(reply.max_ram_mb);
      },
      (rejection) => {
        if (mounted.current) setLoadError(error_text(rejection));
      },
    );
  };

  useEffect(() => {
    mounted.current = true;
    load();
    return () => {
      mounted.current = false;
      clearTimeout(saveTimer.current);
      clearTimeout(indicatorTimer.current);
    };
  }, []);

  const onSize = (field: 'width' | 'height', text: string) => {
    sizes.current = { ...sizes.current, [field]: text };
    if (field === 'width') setWidthText(text);
    else setHeightText(text);
    const { width, height } = sizes.current;
    if (
      check_number_text(width, ...WIDTH_RANGE) === null &&
      check_number_text(height, ...HEIGHT_RANGE) === null
    ) {
      schedule_save({ width: Number(width.trim()), height: Number(height.trim()) }, 600);
    }
  };
  const onSizeBlur = (field: 'width' | 'height') => {
    setTouched((was) => ({ ...was, [field]: true }));
    void save_pending();
  };

  const pick = (key: 'java_path' | 'data_dir', directory: boolean, title: string) => {
    pick_path({ directory, title }).then(
      (path) => {
        if (path !== null) schedule_save({ [key]: path }, 0);
      },
      (rejection) => setSaveError(error_text(rejection)),
    );
  };

  const onNight = (on: boolean) => {
    setNight(on);
    const world = on ? 'rpg' : 'tfg';
    apply_world(world);
    write_stored(WORLD_KEY, world);
  };

  const panel = (children: ComponentChildren) => (
    <section
      class="l-settings"
      role="tabpanel"
      aria-labelledby="t-settings"
      data-panel="settings"
      hidden={hidden}
    >
      {children}
    </section>
  );

  if (!settings) {
    return panel(
      <>
        <h2 class="page-title">Настройки</h2>
        {loadError ? (
          <AlertBox onRetry={load}>Не удалось прочитать настройки: {loadError}</AlertBox>
        ) : (
          <LoadingLine label="Загружаем настройки…" />
        )}
      </>,
    );
  }

  const widthError = touched.width ? check_number_text(widthText, ...WIDTH_RANGE) : null;
  const heightError = touched.height ? check_number_text(heightText, ...HEIGHT_RANGE) : null;
  const sizeLine = size_error_parts(widthError, heightError);
  const ram = Math.min(settings.ram_mb, maxRam);

  return panel(
    <>
      <div class="page-head">
        <div>
          <h2 class="page-title">Настройки</h2>
          <p class="muted">Сохраняются автоматически и действуют для всех серверов.</p>
        </div>
        <span class={saved ? 'save-state on' : 'save-state'} role="status" aria-live="polite">
          {saved ? 'Сохранено' : ''}
        </span>
      </div>
      {saveError && (
        <AlertBox
          sticky onRetry={() => void save_pending()} retryLabel="Сохранить ещё раз">
          Не удалось сохранить: {saveError}
        </AlertBox>
      )}
      <div class="l-set">
        <Group id="grp-memory" title="Память">
          <label class="field-label" for="set-ram">
            Оперативная память для игры
          </label>
          <div class="ram-val">{memory_label(ram, maxRam)}</div>
          <input
            id="set-ram"
            class="range"
            type="range"
            min={RAM_MIN}
            max={maxRam}
            step={RAM_STEP}
            value={ram}
            aria-valuetext={memory_value_text(ram)}
            style={{ '--p': memory_fill(ram, maxRam) }}
            onInput={(event) =>
              schedule_save({ ram_mb: Number((event.currentTarget as HTMLInputElement).value) }, 600)
            }
            onBlur={() => void save_pending()}
          />
          <div class="ticks" aria-hidden="true">
            {memory_ticks(maxRam).map((tick) => (
              <span key={tick}>{tick}</span>
            ))}
          </div>
          <p class="hint">
            Для TerraFirmaGreg нужно 6–8 ГБ, если в компьютере 16 ГБ и больше. При 8 ГБ хватит 4–5
            ГБ.
          </p>
        </Group>

        <Group id="grp-screen" title="Экран игры">
          <span class="field-label">Размер окна, пикселей</span>
          <div class="res">
            <label>
              <span class="sub-label">Ширина</span>
              <input
                class="inp"
                name="width"
                inputMode="numeric"
                value={widthText}
                aria-invalid={widthError !== null}
                aria-describedby={widthError ? 'res-err-w' : undefined}
                onInput={(event) => onSize('width', (event.currentTarget as HTMLInputElement).value)}
                onBlur={() => onSizeBlur('width')}
                {...textFieldProps}
              />
            </label>
            <span class="res-x" aria-hidden="true">
              ×
            </span>
            <label>
              <span class="sub-label">Высота</span>
              <input
                class="inp"
                name="height"
                inputMode="numeric"
                value={heightText}
                aria-invalid={heightError !== null}
                aria-describedby={heightError ? 'res-err-h' : undefined}
                onInput={(event) =>
                  onSize('height', (event.currentTarget as HTMLInputElement).value)
                }
                onBlur={() => onSizeBlur('height')}
                {...textFieldProps}
              />
            </label>
          </div>
          {(sizeLine.width || sizeLine.height) && (
            <p class="field-err" role="alert">
              {sizeLine.width && <span id="res-err-w">{sizeLine.width}</span>}
              {sizeLine.width && sizeLine.height && ' '}
              {sizeLine.height && <span id="res-err-h">{sizeLine.height}</span>}
            </p>
          )}
          <Toggle
            name="fullscreen"
            title="Полноэкранный режим"
            hint="Размер окна тогда не важен"
            checked={settings.fullscreen}
            onChange={(on) => schedule_save({ fullscreen: on }, 0)}
          />
        </Group>

        <Group id="grp-launcher" title="Лаунчер">
          <Toggle
            name="close_on_launch"
            title="Скрывать лаунчер во время игры"
            hint="Окно вернётся, когда закроешь игру"
            checked={settings.close_on_launch}
            onChange={(on) => schedule_save({ close_on_launch: on }, 0)}
          />
          <Toggle
            name="channel"
            title="Бета-версии сборок"
            hint="Новые сборки раньше остальных, но возможны ошибки"
            checked={settings.channel === 'beta'}
            onChange={(on) => schedule_save({ channel: on ? 'beta' : 'stable' }, 0)}
          />
          <Toggle
            name="night"
            title="Ночная тема"
            hint="Тёмное оформление с холодными цветами"
            checked={night}
            onChange={onNight}
          />
        </Group>

        <Group id="grp-java" title="Java">
          <label class="field-label" for="set-java">
            Своя Java
          </label>
          <div class="with-btn">
            <input
              id="set-java"
              class="inp"
              name="java_path"
              value={settings.java_path ?? ''}
              placeholder={JAVA_PLACEHOLDER[page_platform()]}
              onInput={(event) => {
                const text = (event.currentTarget as HTMLInputElement).value;
                schedule_save({ java_path: text === '' ? null : text }, 800);
              }}
              onBlur={() => void save_pending()}
              {...textFieldProps}
            />
            <button
              type="button"
              class="btn btn-ghost btn-sm"
              onClick={() => pick('java_path', false, 'Путь к Java')}
            >
              Обзор…
            </button>
          </div>
          <p class="hint">Оставь пустым — лаунчер сам скачает подходящую Java.</p>
        </Group>

        <details class="set-group set-dev">
          <summary>
            <h3 class="legend">Для опытных</h3>
            <span class="hint">Аргументы JVM, папка игры, адрес API</span>
          </summary>
          <label class="field-label" for="set-jvm">
            Аргументы JVM
          </label>
          <textarea
            id="set-jvm"
            class="inp"
            name="jvm_args"
            rows={2}
            value={settings.jvm_args}
            placeholder="-XX:+UseG1GC …"
            onInput={(event) =>
              schedule_save({ jvm_args: (event.currentTarget as HTMLTextAreaElement).value }, 800)
            }
            onBlur={() => void save_pending()}
            {...textFieldProps}
          />
          <label class="field-label" for="set-dir">
            Папка для игры и сборок
          </label>
          <div class="with-btn">
            <input
              id="set-dir"
              class="inp"
              name="data_dir"
              value={settings.data_dir ?? ''}
              placeholder="По умолчанию — папка данных ZERN"
              onInput={(event) => {
                const text = (event.currentTarget as HTMLInputElement).value;
                schedule_save({ data_dir: text === '' ? null : text }, ON_BLUR);
              }}
              onBlur={() => void save_pending()}
              {...textFieldProps}
            />
            <button
              type="button"
              class="btn btn-ghost btn-sm"
              onClick={() => pick('data_dir', true, 'Папка для игры и сборок')}
            >
              Обзор…
            </button>
          </div>
          <p class="hint">В новой папке сборки скачаются заново. Старые файлы останутся на месте.</p>
          <label class="field-label" for="set-api">
            Адрес API
          </label>
          <input
            id="set-api"
            class="inp"
            name="api_base"
            type="url"
            value={settings.api_base}
            onInput={(event) =>
              schedule_save({ api_base: (event.currentTarget as HTMLInputElement).value }, ON_BLUR)
            }
            onBlur={() => void save_pending()}
            {...textFieldProps}
          />
          <p class="hint">Смена адреса завершает сессию — понадобится войти заново.</p>
        </details>
      </div>
    </>,
  );
}
