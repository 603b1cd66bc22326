import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../icons/Icon';

export type ModalDialogProps = {
  open: boolean;
  className: string;
  title: ReactNode;
  description: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  closeButton?: ReactNode;
  // Focused when the dialog opens; without one the section itself takes the focus.
  focusTargetRef?: RefObject<HTMLElement | null>;
  moveFocus?: boolean;
  onEscape?: () => void;
  onMaskClick?: () => void;
};

// The modal base of every dialog, over the whole window in the document body.
export function ModalDialog({
  open,
  className,
  title,
  description,
  children,
  actions,
  closeButton,
  focusTargetRef,
  moveFocus = true,
  onEscape,
  onMaskClick,
}: ModalDialogProps) {
  const titleId = useId();
  const descriptionId = useId();
  const sectionRef = useRef<HTMLElement>(null);
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;
  const hasEscape = onEscape !== undefined;

  useEffect(() => {
    if (!open || !moveFocus) return;
    (focusTargetRef?.current ?? sectionRef.current)?.focus();
    // Only the opening moves the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open || !hasEscape) return undefined;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      escapeRef.current?.();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [open, hasEscape]);

  if (!open) return null;
  return createPortal(
    <div className="confirm-dialog-mask" onClick={onMaskClick}>
      <section
        ref={sectionRef}
        className={className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        tabIndex={focusTargetRef ? undefined : -1}
        onClick={(event) => event.stopPropagation()}
      >
        {closeButton}
        <header className="confirm-dialog-header">
          <h2 className="confirm-dialog-title" id={titleId}>
            {title}
          </h2>
        </header>
        <div className="confirm-dialog-body">
          <p className="confirm-dialog-description" id={descriptionId}>
            {description}
          </p>
          {children}
        </div>
        {actions ? <div className="confirm-dialog-actions">{actions}</div> : null}
      </section>
    </div>,
    document.body,
  );
}

export type DownloadProgress = { percent: number; label: string };

export type NoticeDialogProps = {
  open: boolean;
  title: ReactNode;
  description: ReactNode;
  dismissLabel: string;
  onDismiss?: () => void;
  progress?: DownloadProgress | null;
};

export function NoticeDialog({ open, title, description, dismissLabel, onDismiss, progress }: NoticeDialogProps) {
  const closeRef = useRef<HTMLButtonElement>(null);
  const dismissable = onDismiss !== undefined;
  return (
    <ModalDialog
      open={open}
      className={dismissable ? 'confirm-dialog confirm-dialog--dismissable' : 'confirm-dialog'}
      title={title}
      description={description}
      focusTargetRef={dismissable ? closeRef : undefined}
      onEscape={onDismiss}
      onMaskClick={onDismiss}
      closeButton={
        dismissable ? (
          <button
            ref={closeRef}
            type="button"
            className="confirm-dialog-close"
            aria-label={dismissLabel}
            onClick={onDismiss}
          >
            <Icon name="xmark" />
          </button>
        ) : null
      }
    >
      {progress ? (
        <div className="confirm-dialog-progress">
          <div
            className="confirm-dialog-progress-track"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(progress.percent)}
          >
            <div className="confirm-dialog-progress-fill" style={{ width: `${progress.percent}%` }} />
          </div>
          <div className="confirm-dialog-progress-label">{progress.label}</div>
        </div>
      ) : null}
    </ModalDialog>
  );
}

export type ActionDialogProps = {
  open: boolean;
  title: ReactNode;
  description: ReactNode;
  actionLabel: ReactNode;
  onAction: () => void;
  busy: boolean;
};

// One action and no way out: no close button, no Escape, and the mask does nothing.
export function ActionDialog({ open, title, description, actionLabel, onAction, busy }: ActionDialogProps) {
  const actionRef = useRef<HTMLButtonElement>(null);
  return (
    <ModalDialog
      open={open}
      className="confirm-dialog"
      title={title}
      description={description}
      focusTargetRef={actionRef}
      actions={
        <button
          ref={actionRef}
          type="button"
          className="confirm-dialog-button confirm-dialog-button--confirm confirm-dialog-button--confirm-accent"
          disabled={busy}
          onClick={onAction}
        >
          {actionLabel}
        </button>
      }
    />
  );
}
