import { useId, type ReactNode } from 'react';
import { Icon } from '../icons/Icon';

export type NoticeCardProps = {
  title: ReactNode;
  description: ReactNode;
  dismissLabel?: string;
  onDismiss?: () => void;
  actions?: ReactNode;
};

// A card over the view that lets clicks through everywhere else.
export function NoticeCard({ title, description, dismissLabel, onDismiss, actions }: NoticeCardProps) {
  const titleId = useId();
  const bodyId = useId();
  const dismissable = dismissLabel !== undefined && onDismiss !== undefined;
  return (
    <div className="notice-card-layer" role="presentation">
      <section
        className={dismissable ? 'notice-card notice-card--dismissable' : 'notice-card'}
        role="status"
        aria-live="polite"
        aria-atomic="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
      >
        {dismissable ? (
          <button type="button" className="notice-card-dismiss" aria-label={dismissLabel} onClick={onDismiss}>
            <Icon name="xmark" />
          </button>
        ) : null}
        <header className="notice-card-header">
          <h2 className="notice-card-title" id={titleId}>
            {title}
          </h2>
        </header>
        <div className="notice-card-body" id={bodyId}>
          <p className="notice-card-description">{description}</p>
        </div>
        {actions ? <div className="notice-card-actions">{actions}</div> : null}
      </section>
    </div>
  );
}
