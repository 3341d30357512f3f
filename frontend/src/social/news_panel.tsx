// The three latest news of the network, each with a small island picture.
import type { NewsItem } from './news';
import { news_date, news_path, news_scene, news_seed, news_world } from './news';
import { SiteLink } from './site_link';

export function NewsPanel({
  news,
  error,
  siteBase,
  onRetry,
}: {
  news: NewsItem[] | null;
  error: string;
  siteBase: string;
  onRetry: () => void;
}) {
  let body;
  if (error && news === null) {
    body = (
      <div class="box box-state">
        <span class="hint">Новости не загрузились.</span>
        <button type="button" class="btn btn-ghost btn-xs" onClick={onRetry}>
          Повторить
        </button>
      </div>
    );
  } else if (news !== null && news.length === 0) {
    body = (
      <div class="box box-state">
        <span class="hint">Новостей пока нет — следи за анонсами в Discord.</span>
      </div>
    );
  } else {
    body = (
      <div class="l-news" aria-busy={news === null}>
        {news === null
          ? [0, 1, 2].map((i) => <div key={i} class="news-card skel" />)
          : news.slice(0, 3).map((item, i) => {
              const date = news_date(item.published_at);
              return (
                <article key={`${i}:${item.slug}`}>
                  <SiteLink base={siteBase} path={news_path(item.slug)} className="news-card">
                    <canvas
                      width={320}
                      height={180}
                      aria-hidden="true"
                      data-thumb={String(news_seed(item.slug))}
                      data-kind={news_world(item)}
                      data-scene={news_scene(item)}
                    />
                    {date && <span class="news-date">{date}</span>}
                    <b class="news-title">{item.title}</b>
                  </SiteLink>
                </article>
              );
            })}
      </div>
    );
  }
  return (
    <section class="panel" aria-labelledby="news-head">
      <div class="panel-head">
        <h3 id="news-head">Новости</h3>
        <SiteLink base={siteBase} path="/news">
          Все новости →
        </SiteLink>
      </div>
      {body}
    </section>
  );
}
