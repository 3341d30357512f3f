// One server's running update: its stage, the bar, the bytes and the pause and cancel buttons.
import { download_bar_model, type ProgressEntry } from './download_bar_model';

export function DownloadBar({
  progress,
  paused,
  name,
  onPause,
  onResume,
  onCancel,
}: {
  progress: ProgressEntry | undefined;
  paused: boolean;
  name: string;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
}) {
  const m = download_bar_model(progress, paused);
  return (
    <div class={paused ? 'dl is-paused' : 'dl'} data-upd>
      <div class="dl-head">
        <b>{m.head}</b>
        {m.determinate && (
          <span class="tabular" data-p>
            {m.percent}%
          </span>
        )}
      </div>
      <div
        class={m.determinate ? 'bar' : 'bar bar-ind'}
        role="progressbar"
        aria-label={`${m.stage}: ${name}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={m.determinate ? m.percent : undefined}
        aria-valuetext={m.valuetext}
      >
        <i style={{ '--p': m.fill }} />
      </div>
      <div class="dl-foot">
        <span class="tabular">{m.foot}</span>
      </div>
      <div class="dl-ctl">
        <button
          type="button"
          class="btn btn-ghost btn-xs"
          data-pause
          aria-pressed={paused}
          onClick={paused ? onResume : onPause}
        >
          {paused ? 'Продолжить' : 'Пауза'}
        </button>
        <button
          type="button"
          class="btn btn-ghost btn-xs"
          data-cancel
          title="Скачанные файлы сохранятся — загрузку можно продолжить позже"
          onClick={onCancel}
        >
          Прервать
        </button>
      </div>
    </div>
  );
}
