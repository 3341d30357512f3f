// The player's settlement on the selected server: banner, level, allies and running votes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { LoadingLine } from '../lib/status';
import { HeraldicBanner } from './heraldic_banner';
import {
  read_settlement,
  residents_text,
  role_title,
  score_text,
  settlement_path,
  votes_text,
  type Settlement,
} from './settlement';
import { SiteLink } from './site_link';

// undefined: not known (loading, or failed).
type Shown = Settlement | null | undefined;

export function SettlementBox({
  server,
  visible,
  siteBase,
}: {
  server: string | null;
  visible: boolean;
  siteBase: string;
}) {
  const [settlement, setSettlement] = useState<Shown>(undefined);
  const [error, setError] = useState('');
  const [retry, setRetry] = useState(0);
  const latest = useRef(0);

  useEffect(() => {
    // A reply that arrives after the screen was hidden or the server changed is dropped.
    const mine = ++latest.current;
    if (!visible || server === null) return;
    setError('');
    invoke_reported('my_settlement', { server }).then(
      (reply) => {
        if (mine === latest.current) setSettlement(read_settlement(reply));
      },
      (rejection) => {
        if (mine !== latest.current) return;
        setSettlement(undefined);
        setError(error_text(rejection));
      },
    );
  }, [visible, server, retry]);

  useEffect(
    () => () => {
      latest.current += 1;
    },
    [],
  );

  let body;
  if (settlement === undefined && error) {
    body = (
      <div class="box-state">
        <span class="hint">Не удалось загрузить поселение.</span>
        <button type="button" class="btn btn-ghost btn-xs" onClick={() => setRetry((n) => n + 1)}>
          Повторить
        </button>
      </div>
    );
  } else if (settlement === undefined) {
    body = <LoadingLine />;
  } else if (settlement === null) {
    body = (
      <div class="box-state">
        <span class="hint">Ты пока не состоишь в поселении. Вступи в чужое или создай своё.</span>
        <SiteLink base={siteBase} path="/settlement">
          Найти поселение →
        </SiteLink>
      </div>
    );
  } else {
    const s = settlement;
    const percent = s.progress.level_progress * 100;
    body = (
      <>
        <div class="lc-top">
          <HeraldicBanner name={s.name} banner={s.banner} />
          <div class="lc-name">
            <b translate={false}>{s.name}</b>
            <small>
              {role_title(s.viewer_role)} · {residents_text(s.member_count)}
            </small>
          </div>
        </div>
        <div class="lc-level">
          <span>
            Уровень <b>{s.level}</b>
          </span>
          <span class="tabular muted">{score_text(s.progress)}</span>
        </div>
        <div
          class="bar bar-sm"
          role="progressbar"
          aria-label={`Прогресс до ${s.level + 1} уровня`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(percent)}
        >
          <i style={{ '--p': percent }} />
        </div>
        <ul class="lc-list">
          <li>
            <span>Союзники</span>
            {s.allies.length > 0 ? (
              <span class="lc-allies">
                {s.allies.slice(0, 2).map((ally, i) => (
                  <span key={`${i}:${ally.name}`} class="ally">
                    <HeraldicBanner name={ally.name} banner={ally.banner} className="banner sm" />
                    <span translate={false}>{ally.name}</span>
                  </span>
                ))}
                {s.allies.length > 2 && <span class="muted">+{s.allies.length - 2}</span>}
              </span>
            ) : (
              <b class="muted">нет</b>
            )}
          </li>
        </ul>
        {s.votes.length > 0 && (
          <p class="lc-vote" title={s.votes.map((v) => v.title).join('\n')}>
            <span class="warn">{votes_text(s.votes)}</span> <b>«{s.votes[0].title}»</b>
          </p>
        )}
        <SiteLink base={siteBase} path={settlement_path(s.id)}>
          Открыть на сайте →
        </SiteLink>
      </>
    );
  }

  return (
    <section class="box l-city" aria-labelledby="city-head">
      <h3 id="city-head">Поселение</h3>
      {body}
    </section>
  );
}
