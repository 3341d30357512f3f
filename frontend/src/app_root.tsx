// The page's root: it holds the page-wide state and chooses the start, sign-in or main layout,
// with the frame (title bar, resize zones, update banner) around each.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { appVersion, currentWindow, type User } from './bridge';
import { ConfirmDialog, type ConfirmRequest } from './dialogs/confirm_dialog';
import { CrashDialog } from './dialogs/crash_dialog';
import { ResizeZones } from './frame/resize_zones';
import { TabRail } from './frame/tab_rail';
import { tab_index, TABS, type TabId } from './frame/tabs';
import { TitleBar } from './frame/title_bar';
import { UpdateBanner } from './frame/update_banner';
import { useGame } from './game/use_game';
import { useServerList } from './game/use_server_list';
import { install_island_renderer, rescan_island_thumbnails } from './islands';
import { error_text, is_need_login } from './lib/errors';
import { invoke_reported } from './lib/invoke_reported';
import { is_webkitgtk, prefers_reduced_motion } from './lib/platform';
import { DEFAULT_SITE_BASE, open_site } from './lib/site';
import { apply_world, stored_world } from './lib/storage';
import { ModsScreen } from './mods/mods_screen';
import { HomeScreen } from './screens/home_screen';
import { ServersScreen } from './screens/servers_screen';
import { SettingsScreen, type SaveSlot } from './screens/settings_screen';
import { SignInScreen } from './screens/sign_in_screen';
import { StartScreen } from './screens/start_screen';

// undefined: not known yet (start); null: signed out.
export type SignedIn = User | null | undefined;

type ViewTransitionDocument = Document & {
  startViewTransition?: (
    update: (() => unknown) | { update: () => unknown; types: string[] },
  ) => { finished: Promise<unknown>; ready: Promise<unknown>; updateCallbackDone: Promise<unknown> };
};

// Starts a view transition for a tab change, or changes the tab at once where the engine, the
// player's preference or the document does not allow one.
export function change_tab_animated(apply: () => void, direction: 'up' | 'down'): void {
  const doc = document as ViewTransitionDocument;
  if (prefers_reduced_motion() || typeof doc.startViewTransition !== 'function' || is_webkitgtk()) {
    apply();
    return;
  }
  // The update resolves after the next render, which Preact schedules after the state change.
  const update = () => {
    apply();
    return new Promise((resolve) => setTimeout(resolve, 0));
  };
  let transition;
  try {
    transition = doc.startViewTransition({ update, types: [direction] });
  } catch {
    try {
      transition = doc.startViewTransition(update);
    } catch {
      apply();
      return;
    }
  }
  for (const promise of [transition.finished, transition.ready, transition.updateCallbackDone]) {
    promise.catch(() => {});
  }
}

export function AppRoot() {
  const [user, setUser] = useState<SignedIn>(undefined);
  const [tab, setTab] = useState<TabId>('home');
  const [maximised, setMaximised] = useState(false);
  const [version, setVersion] = useState('');
  const [updateVersion, setUpdateVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [updateError, setUpdateError] = useState('');
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [logoutWarning, setLogoutWarning] = useState('');
  const [siteBase, setSiteBase] = useState(DEFAULT_SITE_BASE);
  const [startError, setStartError] = useState('');
  const [retry, setRetry] = useState(0);

  const servers = useServerList(user, () => setUser(null));
  const game = useGame({
    servers: () => servers.list,
    reload: servers.reload,
    mark_updating: servers.mark_updating,
    need_login: () => setUser(null),
  });

  // However the session ends (sign-out, or the network asking to sign in again), the player's
  // crash dialog and error go with it.
  useEffect(() => {
    if (user === null) game.signed_out();
  }, [user]);

  const settingsDirty = useRef(false);
  const settingsSave = useRef<SaveSlot['current']>(async () => true);
  const screenArea = useRef<HTMLDivElement>(null);

  // The colour world before the first paint, so a night start never flashes the day.
  useLayoutEffect(() => apply_world(stored_world()), []);

  // Mount: the version, the maximised state and the update offer.
  useEffect(() => {
    appVersion().then(setVersion, () => {});

    let maxQuery = 0;
    const readMaximised = () => {
      const mine = ++maxQuery;
      currentWindow.isMaximized().then(
        (value) => {
          if (mine === maxQuery) setMaximised(value);
        },
        () => {},
      );
    };
    readMaximised();
    const stopResize = currentWindow.onResized(readMaximised);

    invoke_reported('check_update').then(
      (found) => {
        if (typeof found === 'string') setUpdateVersion(found);
      },
      () => {},
    );
    install_island_renderer();
    return () => {
      void stopResize.then((stop) => stop());
    };
  }, []);

  // Thumbnails on the newly shown tab are drawn at the size they have there.
  useEffect(() => {
    const frame = requestAnimationFrame(() => rescan_island_thumbnails());
    return () => cancelAnimationFrame(frame);
  }, [tab]);

  // Restore the stored session; a superseded run or a gone root ignores its outcome.
  useEffect(() => {
    let current = true;
    invoke_reported('restore_session').then(
      (restored) => {
        if (!current) return;
        setUser(restored);
        setStartError('');
      },
      (rejection) => {
        if (!current) return;
        if (is_need_login(rejection)) {
          setUser(null);
          setStartError('');
        } else {
          setStartError(error_text(rejection));
        }
      },
    );
    return () => {
      current = false;
    };
  }, [retry]);

  // The site links follow the API address while the home tab is shown.
  const homeVisible = user && tab === 'home';
  useEffect(() => {
    if (!homeVisible) return;
    invoke_reported('get_settings').then(
      (reply) => setSiteBase(reply.settings.api_base.replace(/\/+$/, '')),
      () => {},
    );
  }, [homeVisible, user]);

  // Panels that came without an id get one from their data-panel attribute.
  useLayoutEffect(() => {
    screenArea.current?.querySelectorAll<HTMLElement>('[data-panel]:not([id])').forEach((panel) => {
      panel.id = `p-${panel.dataset.panel}`;
    });
  }, [tab, user]);

  const change_tab = (target: TabId) => {
    const direction = tab_index(target) < tab_index(tab) ? 'up' : 'down';
    change_tab_animated(() => setTab(target), direction);
  };

  // Leaving the settings with unsaved changes saves first and switches only when that worked.
  const switch_tab = (target: TabId): boolean => {
    if (target === tab) return false;
    if (tab === 'settings' && settingsDirty.current) {
      void settingsSave.current().then((ok) => {
        if (!ok) return;
        change_tab(target);
        document.getElementById(`t-${target}`)?.focus();
      });
      return false;
    }
    change_tab(target);
    return true;
  };

  const signed_in = (next: User) => {
    setLogoutWarning('');
    setUser(next);
  };

  const sign_out = () =>
    setConfirm({
      title: 'Выйти из аккаунта?',
      text: 'Сборка и настройки останутся на месте. Чтобы вернуться, понадобится войти снова.',
      button: 'Выйти',
      action: () => {
        setLogoutWarning('');
        game.signed_out();
        invoke_reported('logout')
          .catch((rejection) =>
            setLogoutWarning(
              `Ты вышел из аккаунта на этом устройстве. Сайт пока не подтвердил выход: ${error_text(rejection)}`,
            ),
          )
          .finally(() => setUser(null));
      },
    });

  const start_sign_out = () =>
    setConfirm({
      title: 'Выйти и войти заново?',
      text: 'Сохранённый вход будет удалён. Придётся ввести данные аккаунта снова.',
      button: 'Выйти',
      action: () => {
        invoke_reported('logout')
          .catch(() => {})
          .finally(() => {
            setStartError('');
            setUser(null);
          });
      },
    });

  const install = () => {
    setUpdateError('');
    setInstalling(true);
    invoke_reported('install_update').catch((rejection) => {
      setInstalling(false);
      setUpdateError(error_text(rejection));
    });
  };

  const banner = updateVersion !== null && user !== undefined && (
    <UpdateBanner
      version={updateVersion}
      installing={installing}
      error={updateError}
      busy={
        game.runningId !== null ||
        game.updating ||
        (servers.list?.some((row) => row.state === 'updating') ?? false)
      }
      siteBase={siteBase}
      onInstall={install}
      onDismissError={() => setUpdateError('')}
      onOpenSite={(path) => void open_site(siteBase, path)}
    />
  );

  let body;
  if (user === undefined) {
    body = (
      <main class="lw-main solo">
        <StartScreen
          error={startError}
          onRetry={() => {
            setStartError('');
            setRetry((count) => count + 1);
          }}
          onSignOut={start_sign_out}
        />
      </main>
    );
  } else if (user === null) {
    body = (
      <main class="lw-main solo">
        {logoutWarning && (
          <p class="toast warn inline" role="alert">
            {logoutWarning}
          </p>
        )}
        <SignInScreen siteBase={siteBase} onSignedIn={signed_in} />
      </main>
    );
  } else {
    const label = TABS.find((entry) => entry.id === tab)?.label ?? 'Лаунчер';
    const selected = servers.selected;
    const handlers = {
      onPlay: game.onPlay,
      onUpdate: game.onUpdate,
      onPause: game.onPause,
      onResume: game.onResume,
      onCancel: game.onCancel,
    };
    body = (
      <main class="lw-main">
        <TabRail current={tab} user={user} onSwitch={switch_tab} onSignOut={sign_out} />
        <div class="lw-screen" ref={screenArea}>
          <h1 class="sr-only">{label}</h1>
          <HomeScreen
            hidden={tab !== 'home'}
            loaded={servers.list !== null}
            server={selected}
            progress={selected ? game.progress[selected.id] : undefined}
            paused={selected ? (game.paused[selected.id] ?? false) : false}
            running={selected !== null && game.runningId === selected.id}
            runningServer={game.running}
            error={game.pageError}
            serversError={servers.error}
            siteBase={siteBase}
            log={
              selected !== null && game.logServer === selected.id
                ? { lines: game.log, version: game.logVersion }
                : null
            }
            onReload={servers.reload}
            onShowServers={() => {
              if (switch_tab('servers')) document.getElementById('t-servers')?.focus();
            }}
            {...handlers}
          />
          <ServersScreen
            hidden={tab !== 'servers'}
            servers={servers.list}
            selectedId={selected?.id ?? null}
            progress={game.progress}
            paused={game.paused}
            running={game.runningId}
            runningServer={game.running}
            error={servers.error || game.pageError}
            onReload={servers.reload}
            onSelect={servers.select}
            {...handlers}
          />
          <SettingsScreen
            hidden={tab !== 'settings'}
            onDirty={(dirty) => {
              settingsDirty.current = dirty;
            }}
            saveSlot={settingsSave}
            onSaved={servers.reload}
          />
          <ModsScreen
            hidden={tab !== 'mods'}
            server={selected}
            serversError={servers.error}
            onReload={servers.reload}
          />
        </div>
      </main>
    );
  }

  return (
    <div class="lw">
      <TitleBar version={version} maximised={maximised} />
      <ResizeZones />
      {banner}
      {body}
      {user && (
        <>
          {game.toast !== null && <p class="toast">{game.toast}</p>}
          <p class="sr-only" role="status" aria-live="polite">
            {game.toast ?? ''}
          </p>
          {game.crash && <CrashDialog request={game.crash} onClose={game.close_crash} />}
        </>
      )}
      {confirm && (
        <ConfirmDialog
          request={confirm}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const { action } = confirm;
            setConfirm(null);
            action();
          }}
        />
      )}
    </div>
  );
}
