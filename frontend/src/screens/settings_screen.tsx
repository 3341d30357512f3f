// The settings panel: there is no save button, every change saves itself (see the form's hook).
// The page checks only the game window's size; the launcher checks the rest and the panel shows
// its refusal.
import type { ComponentChildren } from 'preact';
import { page_platform } from '../lib/platform';
import { AlertBox, LoadingLine } from '../lib/status';
import { TabPanel } from '../lib/tab_panel';
import { Group, PathField, SizeFields, textFieldProps, Toggle, typed } from './settings_fields';
import {
  memory_fill,
  memory_label,
  memory_ticks,
  memory_value_text,
  RAM_MIN,
  RAM_STEP,
} from './settings_logic';
import { ON_BLUR, useSettingsForm, type SaveSlot } from './use_settings_form';

export type { SaveSlot } from './use_settings_form';

const JAVA_PLACEHOLDER = {
  windows: 'C:\\Program Files\\Java\\…\\bin\\javaw.exe',
  macos: '/Library/Java/JavaVirtualMachines/…/bin/java',
  linux: '/usr/lib/jvm/…/bin/java',
};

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
  const form = useSettingsForm({ onDirty, saveSlot, onSaved });
  const { settings, maxRam, schedule_save, save_pending } = form;

  const panel = (children: ComponentChildren) => (
    <TabPanel tab="settings" class="l-settings" hidden={hidden}>
      {children}
    </TabPanel>
  );

  if (!settings) {
    return panel(
      <>
        <h2 class="page-title">Настройки</h2>
        {form.loadError ? (
          <AlertBox onRetry={form.load}>Не удалось прочитать настройки: {form.loadError}</AlertBox>
        ) : (
          <LoadingLine label="Загружаем настройки…" />
        )}
      </>,
    );
  }

  const ram = Math.min(settings.ram_mb, maxRam);
  const save_now = () => void save_pending();

  return panel(
    <>
      <div class="page-head">
        <div>
          <h2 class="page-title">Настройки</h2>
          <p class="muted">Сохраняются автоматически и действуют для всех серверов.</p>
        </div>
        <span class={form.saved ? 'save-state on' : 'save-state'} role="status" aria-live="polite">
          {form.saved ? 'Сохранено' : ''}
        </span>
      </div>
      {form.saveError && (
        <AlertBox sticky onRetry={save_now} retryLabel="Сохранить ещё раз">
          Не удалось сохранить: {form.saveError}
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
            onInput={(event) => schedule_save({ ram_mb: Number(typed(event)) }, 600)}
            onBlur={save_now}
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
          <SizeFields
            text={{ width: form.widthText, height: form.heightText }}
            touched={form.touched}
            onInput={form.size}
            onBlur={form.size_blur}
          />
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
            checked={form.night}
            onChange={form.set_night}
          />
        </Group>

        <Group id="grp-java" title="Java">
          <PathField
            id="set-java"
            label="Своя Java"
            name="java_path"
            value={settings.java_path ?? ''}
            placeholder={JAVA_PLACEHOLDER[page_platform()]}
            hint="Оставь пустым — лаунчер сам скачает подходящую Java."
            onInput={(text) => schedule_save({ java_path: text === '' ? null : text }, 800)}
            onBlur={save_now}
            onBrowse={() => form.pick('java_path', false, 'Путь к Java')}
          />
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
            onBlur={save_now}
            {...textFieldProps}
          />
          <PathField
            id="set-dir"
            label="Папка для игры и сборок"
            name="data_dir"
            value={settings.data_dir ?? ''}
            placeholder="По умолчанию — папка данных ZERN"
            hint="В новой папке сборки скачаются заново. Старые файлы останутся на месте."
            onInput={(text) => schedule_save({ data_dir: text === '' ? null : text }, ON_BLUR)}
            onBlur={save_now}
            onBrowse={() => form.pick('data_dir', true, 'Папка для игры и сборок')}
          />
          <label class="field-label" for="set-api">
            Адрес API
          </label>
          <input
            id="set-api"
            class="inp"
            name="api_base"
            type="url"
            value={settings.api_base}
            onInput={(event) => schedule_save({ api_base: typed(event) }, ON_BLUR)}
            onBlur={save_now}
            {...textFieldProps}
          />
          <p class="hint">Смена адреса завершает сессию — понадобится войти заново.</p>
        </details>
      </div>
    </>,
  );
}
