// The fourth tab: the optional mods of the selected server's pack with a switch each, and the
// game's screenshots of that server.
import { useEffect, useRef, useState } from 'preact/hooks';
import { assetUrl, type ModInfo, type ServerRow } from '../bridge';
import { error_text } from '../lib/errors';
import { format_size } from '../lib/format';
import { invoke_reported } from '../lib/invoke_reported';
import { russian_plural } from '../lib/plural';
import { AlertBox, LoadingLine, StateNotice } from '../lib/status';
import { prettify_mod_name, read_mods, read_paths, screenshot_date } from './mod_names';
import { ScreenshotViewer } from './screenshot_viewer';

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
  const [mods, setMods] = useState<ModInfo[] | null>(null);
  const [shots, setShots] = useState<string[] | null>(null);
  const [viewer, setViewer] = useState<number | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  // Each list keeps the tag of its latest request: a reply for another server, or one that a
  // newer request overtook, is dropped.
  const current = useRef(id);
  current.current = id;
  const modsTag = useRef(0);
  const shotsTag = useRef(0);

  const fail = (rejection: unknown) => setError((shown) => shown || error_text(rejection));

  // Asks for the mods of `server`; `failed` meets a failure that still counts (and may throw it
  // on to the caller).
  const ask_mods = (server: string, failed: (rejection: unknown) => void) => {
    const tag = ++modsTag.current;
    const live = () => tag === modsTag.current && current.current === server;
    return invoke_reported('list_mods', { server }).then(
      (reply) => {
        if (live()) setMods(read_mods(reply));
      },
      (rejection) => {
        if (live()) failed(rejection);
      },
    );
  };

  const load_mods = (server: string) => {
    void ask_mods(server, (rejection) => {
      setMods([]);
      fail(rejection);
    });
  };

  // `quiet`: the refresh on showing the tab, whose failure changes nothing.
  const load_shots = (server: string, quiet: boolean) => {
    const tag = ++shotsTag.current;
    const live = () => tag === shotsTag.current && current.current === server;
    invoke_reported('list_screenshots', { server }).then(
      (reply) => {
        if (live()) setShots(read_paths(reply));
      },
      (rejection) => {
        if (!live() || quiet) return;
        setShots([]);
        fail(rejection);
      },
    );
  };

  const load_both = (server: string) => {
    setError('');
    load_mods(server);
    load_shots(server, false);
  };

  useEffect(() => {
    setMods(null);
    setShots(null);
    if (id !== null) load_both(id);
  }, [id]);

  // The pack of the same server was installed or updated meanwhile: its mods are asked again.
  const installed = server?.installed ?? null;
  const seen = useRef({ id, installed });
  useEffect(() => {
    const before = seen.current;
    seen.current = { id, installed };
    if (id !== null && before.id === id && before.installed !== installed) load_mods(id);
  }, [id, installed]);

  const shown = useRef(!hidden);
  useEffect(() => {
    const was = shown.current;
    shown.current = !hidden;
    if (!hidden && !was && id !== null) load_shots(id, true);
  }, [hidden]);

  // A shorter list keeps the viewer on a shot that still exists.
  useEffect(() => {
    if (viewer === null || shots === null || viewer < shots.length) return;
    setViewer(shots.length > 0 ? shots.length - 1 : null);
  }, [shots, viewer]);

  const toggle = (mod: ModInfo) => {
    if (id === null) return;
    const server = id;
    const enabled = !mod.enabled;
    const flip = (value: boolean) =>
      setMods((list) => list?.map((m) => (m.path === mod.path ? { ...m, enabled: value } : m)) ?? list);
    setError('');
    setBusy(mod.path);
    flip(enabled);
    // A list that fails to come after a switch that went through keeps the shown list: the
    // switch goes back and the failure is shown, as for a refused switch.
    invoke_reported('set_mod_enabled', { server, path: mod.path, enabled })
      .then(() => {
        if (current.current === server) {
          return ask_mods(server, (rejection) => {
            throw rejection;
          });
        }
      })
      .catch((rejection) => {
        if (current.current !== server) return;
        setError(error_text(rejection));
        flip(mod.enabled);
      })
      .finally(() => setBusy((path) => (path === mod.path ? null : path)));
  };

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
                  invoke_reported('open_folder', { server: id, sub: 'screenshots' }).catch((rejection) =>
                    setError(error_text(rejection)),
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
    <section
      class="l-modsp"
      role="tabpanel"
      aria-labelledby="t-mods"
      data-panel="mods"
      hidden={hidden}
    >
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
    </section>
  );
}
