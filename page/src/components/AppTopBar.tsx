import type { ReactNode } from 'react';
import { Icon } from '../icons/Icon';

export type AppTopBarProps = {
  className?: string;
  title: ReactNode;
  titleClassName?: string;
  backLabel: string;
  backButtonClassName?: string;
  backIconClassName?: string;
  onBack: () => void;
  backDisabled?: boolean;
  right?: ReactNode;
  rightClassName?: string;
};

function classes(...names: Array<string | undefined>): string {
  return names.filter((name) => name !== undefined && name !== '').join(' ');
}

export function AppTopBar({
  className,
  title,
  titleClassName,
  backLabel,
  backButtonClassName = 'app-topbar-back-button',
  backIconClassName,
  onBack,
  backDisabled = false,
  right,
  rightClassName,
}: AppTopBarProps) {
  return (
    <header className={classes('app-topbar', className)}>
      <div className="app-topbar-actions app-topbar-actions--left">
        <button
          type="button"
          className={backButtonClassName}
          aria-label={backLabel}
          disabled={backDisabled}
          onClick={onBack}
        >
          {backIconClassName === undefined ? (
            <Icon name="caret-left" className="app-topbar-icon app-topbar-back-icon" />
          ) : (
            <i className={backIconClassName} aria-hidden="true" />
          )}
        </button>
      </div>
      <h1 className={classes('app-topbar-title', titleClassName)}>{title}</h1>
      <div className={classes('app-topbar-actions app-topbar-actions--right', rightClassName)}>{right}</div>
    </header>
  );
}
