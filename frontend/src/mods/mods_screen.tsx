// The fourth tab: the optional mods of the selected server's pack with a switch each, and the
// game's screenshots of that server.
import { assetUrl, type ServerRow } from '../bridge';
import { format_size } from '../lib/format';
import { invoke_reported } from '../lib/invoke_reported';
import { russian_plural } from '../lib/plural';
import { AlertBox, LoadingLine, StateNotice } from '../lib/status';
import { TabPanel } from '../lib/tab_panel';
import { prettify_mod_name, screenshot_date } from './mod_names';
import { ScreenshotViewer } from './screenshot_viewer';
import { useMods } from './use_mods';

const SHOTS_LISTED = 60;
const collator = new Intl.Collator('ru');

export function ModsScreen({
  hidden,
  server,
  serversError,
  onReload,
}: {
  hidden: boolean;
  server: ServerRow | null;
  serversError: string;
  onReload?: () => void;
}) {
  const id = server?.id ?? null;
  const { mods, shots, viewer, setViewer, error, busy, load_both, toggle, show_error } = useMods(
    server,
    hidden,
  );

  const head = (
    <div class="page-head">
      <div>
        <h2 class="page-title">Моды и скриншоты</h2>
        <p class="muted">
          {server ? (
            <>
              Сборка{' '}
              <b translate={false}>{server.name}</b>
              . Изменения применятся при следующем запуске игры.
            </>
          ) : (
            'Опциональные моды и скриншоты выбранного сервера.'
          )}
        </p>
      </div>
    </div>
  );

  let content;
  if (id === null) {
    content = serversError ? (
      <StateNotice
        glyph="error"
        title="Не удалось загрузить серверы"
        action={
          onReload && (
            <button type="button" class="btn btn-sun themed btn-sm" onClick={onReload}>
              Повторить
            </button>
          )
        }
      >
        {serversError}
      </StateNotice>
    ) : (
      <StateNotice glyph="server" title="Сервер не выбран">
        Выбери сервер на вкладке «Серверы».
      </StateNotice>
    );
  } else {
    const optional = (mods ?? [])
      .filter((m) => m.optional)
      .map((m) => ({ mod: m, title: prettify_mod_name(m.name) }))
      .sort((a, b) => collator.compare(a.title, b.title));
    const required = (mods ?? []).filter((m) => !m.optional).length;
    const notInstalled = server?.state === 'missing' && mods !== null && mods.length === 0;
    const on = optional.filter(({ mod }) => mod.enabled).length;

    let modsBody;
    if (mods === null) modsBody = <LoadingLine label="Загружаем моды…" />;
    else if (notInstalled)
      modsBody = (
        <StateNotice glyph="box" title="Сборка не установлена" compact>
          Установи её на главной — тогда здесь появятся моды.
        </StateNotice>
      );
    else if (optional.length === 0)
      modsBody = (
        <StateNotice glyph="box" title="Опциональных модов нет" compact>
          {required > 0
            ? `В сборке ${required} обязательных ${russian_plural(required, 'мод', 'мода', 'модов')} — их отключить нельзя.`
            : 'В этой сборке всё обязательное.'}
        </StateNotice>
      );
    else
      modsBody = (
        <>
          <ul class="mods">
            {optional.map(({ mod, title }, position) => (
              <li key={mod.path} class={mod.enabled ? undefined : 'off'}>
                <canvas
                  key={position}
                  class="mod-ic"
                  width={34}
                  height={34}
                  data-modic={String(position)}
                  aria-hidden="true"
                />
                <label for={`mod-${position}`} class="mod-text">
                  <b translate={false}>{title}</b>
                  <small title={mod.name} translate={false}>
                    {format_size(mod.size)} · {mod.name}
                  </small>
                </label>
                <input
                  type="checkbox"
                  class="switch-t"
                  id={`mod-${position}`}
                  aria-label={title}
                  checked={mod.enabled}
                  disabled={busy === mod.path}
                  onChange={() => toggle(mod)}
                />
              </li>
            ))}
          </ul>
          {required > 0 && <p class="hint">Обязательных модов: {required} — они включены всегда.</p>}
        </>
      );

    let shotsBody;
    if (shots === null) shotsBody = <LoadingLine label="Загружаем скриншоты…" />;
    else if (shots.length === 0)
      shotsBody = (
        <StateNotice glyph="image" title="Скриншотов пока нет" compact>
          Нажми <kbd>F2</kbd> в игре — скриншоты появятся здесь.
        </StateNotice>
      );
    else
      shotsBody = (
        <>
          <div class="shots">
            {shots.map((path, i) => (
              <button
                key={path}
                type="button"
                class="shot"
                aria-label={`Открыть скриншот от ${screenshot_date(path)}`}
                onClick={() => setViewer(i)}
              >
                <img src={assetUrl(path)} width={480} height={270} alt="" loading="lazy" decoding="async" />
              </button>
            ))}
          </div>
          <p class="hint tabular">
            {shots.length} {russian_plural(shots.length, 'скриншот', 'скриншота', 'скриншотов')}
            {shots.length >= SHOTS_LISTED && ' (последние 60)'}
          </p>
        </>
      );

    content = (
      <div class="mods-grid">
        <section class="panel box" aria-labelledby="mods-head">
          <div class="panel-head">
            <h3 id="mods-head">Опциональные моды</h3>
            {mods !== null && optional.length > 0 && (
              <small class="muted tabular">
                {on} из {optional.length} включено
              </small>
            )}
          </div>
          {modsBody}
        </section>
        <section class="panel box" aria-labelledby="shots-head">
          <div class="panel-head">
            <h3 id="shots-head">Скриншоты</h3>
            {shots !== null && shots.length > 0 && (
              <button
                type="button"
                class="linkbtn"
                onClick={() =>
                  invoke_reported('open_folder', { server: id, sub: 'screenshots' }).catch(
                    show_error,
                  )
                }
              >
                Открыть папку
              </button>
            )}
          </div>
          {shotsBody}
        </section>
      </div>
    );
  }

  return (
    <TabPanel tab="mods" class="l-modsp" hidden={hidden}>
      {head}
      {error && (
        <AlertBox onRetry={() => id !== null && load_both(id)} retryLabel="Обновить списки">
          {error}
        </AlertBox>
      )}
      {content}
      {viewer !== null && shots !== null && viewer < shots.length && (
        <ScreenshotViewer
          shots={shots}
          index={viewer}
          onIndex={setViewer}
          onClose={() => setViewer(null)}
        />
      )}
    </TabPanel>
  );
}
