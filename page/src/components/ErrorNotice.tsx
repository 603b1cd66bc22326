import type { ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { NoticeCard } from './NoticeCard';

export type ErrorNoticeProps = { title: ReactNode; description: ReactNode; onDismiss: () => void };

// The display text of a failed request under a title of the view's own.
export function ErrorNotice({ title, description, onDismiss }: ErrorNoticeProps) {
  const { t } = useI18n();
  return (
    <NoticeCard title={title} description={description} dismissLabel={t('notice.dismiss.aria')} onDismiss={onDismiss} />
  );
}
