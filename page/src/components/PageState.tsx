import type { ElementType, ReactNode } from 'react';

export type PageStateProps = {
  as?: ElementType;
  className?: string;
  icon?: ReactNode;
  title?: ReactNode;
  titleClassName?: string;
  hint?: ReactNode;
  hintClassName?: string;
  ariaLabel?: string;
  children?: ReactNode;
};

// A loading, empty or error state; empty parts render nothing.
export function PageState({
  as: Element = 'div',
  className,
  icon,
  title,
  titleClassName = 'page-state-title',
  hint,
  hintClassName = 'page-state-hint',
  ariaLabel,
  children,
}: PageStateProps) {
  return (
    <Element className={className} role="status" aria-live="polite" aria-label={ariaLabel}>
      {icon}
      {title !== undefined && title !== null && title !== '' ? <p className={titleClassName}>{title}</p> : null}
      {hint !== undefined && hint !== null && hint !== '' ? <p className={hintClassName}>{hint}</p> : null}
      {children}
    </Element>
  );
}
