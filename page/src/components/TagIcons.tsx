import { useMemo } from 'react';
import { getRuntimeAppConfig } from '../app/runtimeConfig';
import { useI18n } from '../i18n/I18nProvider';
import { toHttpUrl, toTrimmedText } from '../shared/values';
import { useDragScroll } from './useDragScroll';

const TAG_SEPARATORS = /[,\uFF0C;\uFF1B|/\\\n]+/;

export type TagPicture = { key: string; label: string; url: string };

// One picture per distinct tag key. The address must come out as an absolute http or https
// URL: a configured prefix with another scheme, or a relative one, gives no picture at all.
export function tagPictures(tag: string, prefix: unknown): TagPicture[] {
  const base = toTrimmedText(prefix);
  if (base === null) return [];
  const seen = new Set<string>();
  const pictures: TagPicture[] = [];
  for (const raw of tag.split(TAG_SEPARATORS)) {
    const label = raw.trim();
    const key = label.toLowerCase().replace(/[^a-z0-9_]/g, '');
    if (key === '' || seen.has(key)) continue;
    seen.add(key);
    const url = toHttpUrl(base + encodeURIComponent(key));
    if (url !== null) pictures.push({ key, label, url });
  }
  return pictures;
}

type TagIconsProps = { tag: string };

export function TagIcons({ tag }: TagIconsProps) {
  const { t } = useI18n();
  const prefix = getRuntimeAppConfig().tagPictureDownloadPrefix;
  const pictures = useMemo(() => tagPictures(tag, prefix), [tag, prefix]);
  const { scrollRef, dragHandlers } = useDragScroll<HTMLDivElement>({
    suppressClickThreshold: 3,
    verticalWheelToHorizontal: true,
    contentKey: pictures.length,
  });

  if (pictures.length === 0) return <div className="node-tags-empty">{t('node.tagIcon.none')}</div>;
  return (
    <div className="node-tags" ref={scrollRef} {...dragHandlers}>
      {pictures.map((picture) => (
        <img
          key={picture.key}
          className="node-tag-icon"
          src={picture.url}
          alt={picture.label}
          loading="lazy"
          decoding="async"
          referrerPolicy="no-referrer"
          draggable={false}
        />
      ))}
    </div>
  );
}
