// The one button of a server: play, install or update, as the action rule gives it.
import type { JSX } from 'preact';
import type { ServerAction } from './server_rules';

export type ServerHandlers = {
  onPlay: (id: string) => void;
  onUpdate: (id: string) => void;
  onPause: (id: string) => void;
  onResume: (id: string) => void;
  onCancel: (id: string) => void;
};

export function ActionButton({
  id,
  action,
  onPlay,
  onUpdate,
  ...attributes
}: {
  id: string;
  action: ServerAction;
  onPlay: (id: string) => void;
  onUpdate: (id: string) => void;
} & Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'action' | 'onPlay'>) {
  const enabledPlay = action.kind === 'play' && !action.disabled;
  return (
    <button
      type="button"
      disabled={action.disabled}
      {...attributes}
      onClick={() => {
        if (action.kind === 'play') onPlay(id);
        else if (action.kind === 'update') onUpdate(id);
      }}
    >
      {enabledPlay && <span class="play-ico" aria-hidden="true" />}
      {action.label}
    </button>
  );
}
