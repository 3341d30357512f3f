// What the download bar shows for one server's update: pure, so the bar's rules are tested apart
// from its markup.
import type { PackProgress } from '../bridge';
import { format_size } from '../lib/format';

// The last pack-progress of a server, with the stage its last phase event named.
export type ProgressEntry = PackProgress & { stage: string | null };

const STAGES: Record<string, string> = {
  pack: 'Скачиваем сборку',
  java: 'Готовим Java',
  runtime: 'Ставим Minecraft и Forge',
};

const MIB = 1024 * 1024;
const speedFormat = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 1 });

export type DownloadBarModel = {
  determinate: boolean;
  percent: number;
  stage: string;
  head: string;
  foot: string;
  valuetext: string;
  // The fill's --p: the percent, or a full bar for the moving segment.
  fill: number;
};

export function stage_label(stage: string | null | undefined): string {
  return (stage && Object.hasOwn(STAGES, stage) ? STAGES[stage] : undefined) ?? STAGES.pack;
}

export function download_bar_model(
  progress: ProgressEntry | undefined,
  paused: boolean,
): DownloadBarModel {
  const determinate =
    progress !== undefined &&
    progress.phase === 'progress' &&
    progress.total > 0 &&
    progress.done <= progress.total;
  const percent = determinate ? Math.min(100, Math.floor((progress.done / progress.total) * 100)) : 0;
  const stage = stage_label(progress?.stage);
  let foot: string;
  if (determinate) {
    foot = `${format_size(progress.done)} из ${format_size(progress.total)}`;
    if (!paused && progress.speed > 0) foot += ` · ${speedFormat.format(progress.speed / MIB)} МБ/с`;
  } else {
    foot = paused
      ? 'Загрузка на паузе — скачанное сохранено'
      : 'Обычно это занимает несколько минут';
  }
  return {
    determinate,
    percent,
    stage,
    head: paused ? 'Пауза' : stage,
    foot,
    valuetext: determinate ? `${percent}%` : 'идёт подготовка',
    fill: determinate ? percent : 100,
  };
}
