import { useRef, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { Icon } from '../icons/Icon';
import { ModalDialog } from '../notices/dialogs';

export type ConfirmDialogProps = {
  open: boolean;
  title: ReactNode;
  description: ReactNode;
  confirmText: ReactNode;
  cancelText?: ReactNode;
  confirmingText?: ReactNode;
  isConfirming?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
};

export function ConfirmDialog({
  open,
  title,
  description,
  confirmText,
  cancelText,
  confirmingText,
  isConfirming = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const { t } = useI18n();
  const cancelRef = useRef<HTMLButtonElement>(null);
  // While the action runs nothing may cancel it.
  const cancel = isConfirming ? undefined : onCancel;
  return (
    <ModalDialog
      open={open}
      className="confirm-dialog confirm-dialog--dismissable"
      title={title}
      description={description}
      focusTargetRef={cancelRef}
      moveFocus={!isConfirming}
      onEscape={cancel}
      onMaskClick={cancel}
      closeButton={
        <button
          type="button"
          className="confirm-dialog-close"
          aria-label={t('notice.dismiss.aria')}
          disabled={isConfirming}
          onClick={onCancel}
        >
          <Icon name="xmark" />
        </button>
      }
      actions={
        <>
          <button
            ref={cancelRef}
            type="button"
            className="confirm-dialog-button confirm-dialog-button--cancel"
            disabled={isConfirming}
            onClick={onCancel}
          >
            {cancelText ?? t('dialog.cancel')}
          </button>
          <button
            type="button"
            className="confirm-dialog-button confirm-dialog-button--confirm confirm-dialog-button--confirm-accent"
            disabled={isConfirming}
            onClick={onConfirm}
          >
            {isConfirming ? (confirmingText ?? t('dialog.confirming')) : confirmText}
          </button>
        </>
      }
    />
  );
}
