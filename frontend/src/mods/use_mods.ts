// The mods and screenshots of the selected server as the mods tab shows them: asked again when
// the server changes, when its pack was installed or updated, and (the screenshots) each time
// the tab is shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ModInfo, ServerRow } from '../bridge';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { read_mods, read_paths } from './mod_names';

export function useMods(server: ServerRow | null, hidden: boolean) {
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

  return {
    mods,
    shots,
    viewer,
    setViewer,
    error,
    busy,
    load_both,
    toggle,
    show_error: (rejection: unknown) => setError(error_text(rejection)),
  };
}
