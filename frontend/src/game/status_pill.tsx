import type { ServerRow } from '../bridge';
import { status_pill } from './server_rules';

export function StatusPill({ server }: { server: ServerRow }) {
  const pill = status_pill(server);
  return (
    <span class={pill.cls}>
      {pill.live && <span class="live" aria-hidden="true" />}
      {pill.text}
    </span>
  );
}
