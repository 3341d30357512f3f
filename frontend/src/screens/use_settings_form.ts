// The settings form saves every change by itself, each field after its own delay; text fields
// at the latest when they lose the focus; a tab change saves first, and so does the screen's
// going away. Saves go one after another: a change made while one is in flight becomes the
// next pending record, sent once that save has answered, and neither the older save's success
// nor its failure may overwrite it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { openDialog, type Settings } from '../bridge';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { apply_world, stored_world, WORLD_KEY, write_stored } from '../lib/storage';
import { check_number_text, HEIGHT_RANGE, WIDTH_RANGE } from './settings_logic';

// The save action the root runs before leaving the tab; resolves whether everything is saved.
export type SaveSlot = { current: () => Promise<boolean> };

export type SizeField = 'width' | 'height';

const DEFAULT_DELAY = 400;
// Fields saved only on blur, on a tab change or with the next timed save.
export const ON_BLUR = -1;
const INDICATOR_MS = 2200;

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

export function useSettingsForm({
  onDirty,
  saveSlot,
  onSaved,
}: {
  onDirty: (dirty: boolean) => void;
  saveSlot: SaveSlot;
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
      // A save sent as the screen went away answers to nobody: the session that went with it
      // asks for its server list again when it comes back.
      if (!mounted.current) return true;
      onSaved?.();
      if (latest() && copy.current) {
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
      if (!mounted.current) return false;
      // A tab change may have cleared the flag while this save was in flight; the changes are
      // still unsaved.
      onDirty(true);
      setSaveError(error_text(rejection));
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
      // A change still waiting for its timer or for its field's blur goes out now (the screen
      // goes when the session ends); the native side saves it without the page.
      if (pending.current) void save_pending();
    };
  }, []);

  const size = (field: SizeField, text: string) => {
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
  const size_blur = (field: SizeField) => {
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

  // Not a setting of the launcher: the page keeps the world in its own storage.
  const set_night = (on: boolean) => {
    setNight(on);
    const world = on ? 'rpg' : 'tfg';
    apply_world(world);
    write_stored(WORLD_KEY, world);
  };

  return {
    settings,
    maxRam,
    loadError,
    saveError,
    saved,
    widthText,
    heightText,
    touched,
    night,
    load,
    save_pending,
    schedule_save,
    size,
    size_blur,
    pick,
    set_night,
  };
}
