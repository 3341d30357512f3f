// The page's root: it holds the page-wide state and chooses the start, sign-in or main layout,
// with the frame (title bar, resize zones, update banner) around each.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { ConfirmDialog, type ConfirmRequest } from './dialogs/confirm_dialog';
import { CrashDialog } from './dialogs/crash_dialog';
import { ResizeZones } from './frame/resize_zones';
import { TabRail } from './frame/tab_rail';
import { TABS } from './frame/tabs';
import { TitleBar } from './frame/title_bar';
import { UpdateBanner } from './frame/update_banner';
import { useTabs } from './frame/use_tabs';
import { useUpdateBanner } from './frame/use_update_banner';
import { useWindowState } from './frame/use_window_state';
import { useGame } from './game/use_game';
import { useServerList } from './game/use_server_list';
import { install_island_renderer } from './islands';
import { invoke_reported } from './lib/invoke_reported';
import { DEFAULT_SITE_BASE, open_site } from './lib/site';
import { apply_world, stored_world } from './lib/storage';
import { ModsScreen } from './mods/mods_screen';
import { HomeScreen } from './screens/home_screen';
import { ServersScreen } from './screens/servers_screen';
import { SettingsScreen } from './screens/settings_screen';
import { SignInScreen } from './screens/sign_in_screen';
import { StartScreen } from './screens/start_screen';
import { useSession } from './use_session';

export function AppRoot() {
  const session = useSession();
  const { user } = session;
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [siteBase, setSiteBase] = useState(DEFAULT_SITE_BASE);

  const servers = useServerList(user, session.need_login);
  const game = useGame({
    servers: () => servers.list,
    reload: servers.reload,
    mark_updating: servers.mark_updating,
    need_login: session.need_login,
  });

  // However the session ends (sign-out, or the network asking to sign in again), the player's
  // crash dialog and error go with it.
  useEffect(() => {
    if (user === null) game.signed_out();
  }, [user]);

  // The colour world before the first paint, so a night start never flashes the day.
  useLayoutEffect(() => apply_world(stored_world()), []);

  // Mount, in this order: the window's version and maximised state, the update offer, the
  // islands, and only then the stored session.
  const frame = useWindowState();
  const update = useUpdateBanner();
  useEffect(() => {
    install_island_renderer();
  }, []);
  const { tab, switch_tab, screenArea, settingsDirty, settingsSave } = useTabs(user);
  useEffect(session.restore, [session.attempt]);

  // The site links follow the API address while the home tab is shown.
  const homeVisible = user && tab === 'home';
  useEffect(() => {
    if (!homeVisible) return;
    invoke_reported('get_settings').then(
      (reply) => setSiteBase(reply.settings.api_base.replace(/\/+$/, '')),
      () => {},
    );
  }, [homeVisible, user]);

  const banner = update.version !== null && user !== undefined && (
    <UpdateBanner
      version={update.version}
      installing={update.installing}
      error={update.error}
      busy={
        game.runningId !== null ||
        game.updating ||
        (servers.list?.some((row) => row.state === 'updating') ?? false)
      }
      siteBase={siteBase}
      onInstall={update.install}
      onDismissError={update.dismiss_error}
      onOpenSite={(path) => void open_site(siteBase, path)}
    />
  );

  let body;
  if (user === undefined) {
    body = (
      <main class="lw-main solo">
        <StartScreen
          error={session.startError}
          onRetry={session.retry}
          onSignOut={() => setConfirm(session.start_sign_out())}
        />
      </main>
    );
  } else if (user === null) {
    body = (
      <main class="lw-main solo">
        {session.logoutWarning && (
          <p class="toast warn inline" role="alert">
            {session.logoutWarning}
          </p>
        )}
        <SignInScreen siteBase={siteBase} onSignedIn={session.signed_in} />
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
        <TabRail
          current={tab}
          user={user}
          onSwitch={switch_tab}
          onSignOut={() => setConfirm(session.sign_out(game.signed_out))}
        />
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
      <TitleBar version={frame.version} maximised={frame.maximised} />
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
