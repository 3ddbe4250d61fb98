// English forms of the backend's messages. The backend answers in Chinese (callers rely on the
// exact texts), so a key is the Chinese text exactly as the backend writes it: a whole message,
// or a piece that it joins with names, counts and causes ("有 " + n + " 张图片…："). `{}` stands
// for what a printf or format fills in, and comes back in the English form in the same order.
// A piece whose English form is empty is a Chinese word the English sentence does without.

export const KEYED = {
  // Message keys that are not a text of their own, and the stand-in for a message with no words.
  item_integrity_failed: {
    zh: '这条记录有内容解不开，可能已损坏',
    en: 'Part of this item cannot be opened; it may be damaged',
  },
  '': { zh: '未知错误', en: 'Unknown error' },
};

export default {
  // ---- state gates and item commands
  '已锁定，请先输入口令解锁': 'Locked. Enter the passphrase to unlock',
  '数据库正在迁移位置，请稍候重试': 'The data is moving to a new place; try again in a moment',
  内容为空: 'The content is empty',
  内容不能为空: 'The content cannot be empty',
  图片条目不能改正文: 'The text of an image item cannot be changed',
  图片条目不能改类型: 'The type of an image item cannot be changed',
  钱包条目的内容必须仍是一个地址: 'A wallet item must still hold one address',
  '这条内容不是单个钱包地址，不能设为钱包类型':
    'This content is not a single wallet address, so it cannot be a wallet item',
  '不支持的类型：': 'Unsupported type: ',
  '搜索内容过长，最多 1000 个字符': 'The search text is too long (1000 characters at most)',
  '设置未能从数据库读取，为免覆盖已保存的设置，本次未保存':
    'The settings could not be read from the database; nothing was saved so the stored settings are not overwritten',
  '只有 API 类型的记录才支持拆分': 'Only API items can be split',
  '检测到仅有单个平台，无需拆分': 'Only one platform was found; nothing to split',
  '条目 ': 'Item ',
  ' 不存在': ' does not exist',
  '条目不存在: ': 'Item not found: ',
  '只有便签窗口可以折叠: ': 'Only a sticky note window can fold: ',

  // ---- recycle bin and purge
  '确认令牌缺失或已失效，请重新确认': 'The confirmation is missing or no longer valid; confirm again',
  '确认令牌不匹配，请重新确认': 'The confirmation does not match; confirm again',
  '确认令牌已过期（超过10分钟），请重新确认':
    'The confirmation has expired (after 10 minutes); confirm again',
  选中的条目已发生变动或不在当前回收站中:
    'The chosen items have changed or are no longer in the recycle bin',
  '回收站内容已变动，请重新确认清空': 'The recycle bin has changed; confirm emptying it again',
  '拉取回收站失败: ': 'Reading the recycle bin failed: ',
  '软删除失败: ': 'Moving to the recycle bin failed: ',
  '恢复条目失败: ': 'Restoring the item failed: ',
  '创建快照目录失败: ': 'Creating the snapshot folder failed: ',
  ' 是一个链接，不会写到它指向的地方': ' is a link; nothing is written where it points',
  '创建清空前 VACUUM 快照失败: ': 'Creating the snapshot before emptying failed: ',
  'WAL 未能截断：': 'The write-ahead log could not be truncated: ',
  'WAL 未能完全截断，旧内容可能还留在磁盘上':
    'The write-ahead log was not fully truncated; old content may still be on the disk',
  '整理数据库失败，旧内容可能还留在文件里：':
    'Compacting the database failed; old content may still be in the file: ',
  '登记快照失败: ': 'Recording the snapshot failed: ',

  // ---- images and the clipboard
  '已锁定，解锁后再清理': 'Locked. Unlock before cleaning up',
  该条目不是图片: 'This item is not an image',
  该条目不是图片类型: 'This item is not an image',
  剪贴板里没有可粘贴的文字或图片: 'The clipboard holds no text or image to paste',
  剪贴板里没有可粘贴的图片: 'The clipboard holds no image to paste',
  '创建临时目录失败：': 'Creating a temporary folder failed: ',
  '写入临时文件失败：': 'Writing a temporary file failed: ',
  '图片文件不存在：': 'The image file does not exist: ',
  '读取失败：': 'Reading failed: ',
  '读取失败: ': 'Reading failed: ',
  '剪贴板图片编码失败：': 'Encoding the clipboard image failed: ',
  'base64 解码失败: ': 'Base64 decoding failed: ',
  图片为空: 'The image is empty',
  '图片尺寸无效 (0 像素)': 'The image size is invalid (0 pixels)',
  '图片解码失败 (文件损坏或不完整): ': 'The image could not be decoded (the file is damaged or incomplete): ',
  '图片参数错误: ': 'Bad image parameters: ',
  '图片分辨率超出上限 (最大允许 {}×{} 像素)':
    'The image resolution is over the limit ({}×{} pixels at most)',
  '图片解码内存超出上限 (最大允许 {}MB，防止解压炸弹)':
    'Decoding the image needs more memory than allowed ({} MB at most, against decompression bombs)',
  '图片解码超出资源限制: ': 'Decoding the image went over the resource limits: ',
  '不支持的图片格式: ': 'Unsupported image format: ',
  '读取图片流失败: ': 'Reading the image stream failed: ',
  '无法解析图片: ': 'The image cannot be read: ',
  '图片分辨率过大 ({}×{})，最大支持 {}×{} 像素':
    'The image resolution is too large ({}×{}); {}×{} pixels at most',
  '图片解压需要约 {}MB 内存，超出单图 64MB 上限 ({}×{})':
    'Decompressing the image needs about {} MB of memory, over the 64 MB limit per image ({}×{})',
  '图片已加密，解锁后才能读取': 'The image is encrypted; unlock to read it',
  '图片太大（{}MB），上限 {}MB': 'The image is too large ({} MB); the limit is {} MB',
  'PNG 编码失败: ': 'PNG encoding failed: ',
  读取图片解密失败: 'Decrypting the image failed',
  '图片校验失败（文件损坏或被篡改，可能来自其他条目）':
    'The image failed its check (the file is damaged or altered, or belongs to another item)',
  ' 的图片信息解不开': ' has image details that cannot be decrypted',
  图片文件元数据丢失: 'The image file details are missing',
  '读取图片数据失败: ': 'Reading the image data failed: ',

  // ---- the vault
  '已经设过口令了，想换口令请用「修改口令」':
    'A passphrase is already set; use "Change passphrase" to change it',
  '口令至少 6 个字符': 'The passphrase needs at least 6 characters',
  '新口令至少 6 个字符': 'The new passphrase needs at least 6 characters',
  口令不对: 'Wrong passphrase',
  原口令不对: 'The current passphrase is wrong',
  '还没设过口令，没有可锁的东西': 'No passphrase is set, so there is nothing to lock',
  这个库没有设过口令: 'This vault has no passphrase',
  口令校验信息缺失: 'The passphrase check data is missing',
  '开启加密失败，数据没有改动：': 'Turning on encryption failed; the data is unchanged: ',
  '修改口令失败，数据没有改动：': 'Changing the passphrase failed; the data is unchanged: ',
  '关闭加密失败，数据没有改动：': 'Turning off encryption failed; the data is unchanged: ',
  '升级数据失败：': 'Upgrading the data failed: ',
  '有 ': '',
  ' 张图片未能加密，其余已完成：': ' image(s) could not be encrypted; the rest is done: ',
  ' 张图片未能加密：': ' image(s) could not be encrypted: ',
  ' 张图片解不开，已中止，口令没有改动：':
    ' image(s) cannot be decrypted; stopped, the passphrase is unchanged: ',
  ' 张图片未能用新口令重新加密，已中止，口令没有改动：':
    ' image(s) could not be encrypted again under the new passphrase; stopped, the passphrase is unchanged: ',
  ' 张图片解不开，已中止，数据没有改动：': ' image(s) cannot be decrypted; stopped, the data is unchanged: ',
  ' 张图片还没有加密，': ' image(s) are not encrypted yet; ',
  锁定后重新解锁会再试一次: 'locking and unlocking again tries once more',
  解锁后会自动加密: 'they are encrypted after unlocking',
  '数据文件夹里还有 ': 'The data folder still holds ',
  ' 份没有加密的数据库副本，下次启动时会再试着删除':
    ' unencrypted copies of the database; the next start tries again to remove them',
  '系统随机数生成失败，未做任何改动：': 'The system random generator failed; nothing was changed: ',
  '迁移前备份快照失败：': 'Taking the snapshot before the upgrade failed: ',
  '条目 #': 'Item #',
  ' 列 ': ' column ',
  ' 解密失败，口令错误或密文损坏': ' could not be decrypted: wrong passphrase or damaged data',
  '更新条目 #': 'Updating item #',
  ' 失败: ': ' failed: ',
  '提交迁移事务失败: ': 'Committing the upgrade failed: ',
  'DPAPI 加密失败': 'DPAPI encryption failed',
  ': 写入失败: ': ': writing failed: ',
  '解不开，跳过': 'cannot be decrypted, skipped',
  ': 解不开（密钥不对、文件损坏或 AAD 校验失败）':
    ': cannot be decrypted (wrong key, damaged file or failed AAD check)',
  '解密或重加密失败 (': 'decrypting or encrypting again failed (',
  '解密失败 (': 'decrypting failed (',
  ' 解密失败 (': ' could not be decrypted (',
  ')，已中止，数据库未修改': '); stopped, the database is unchanged',
  ' 用旧密钥解密失败 (': ' could not be decrypted with the old key (',
  ')，换口令中止': '); the passphrase change stopped',
  '派生密钥失败：': 'Deriving the key failed: ',
  '（盐长 ': ' (salt length ',
  ' 字节，至少需要 8 字节，库文件可能已损坏）':
    ' bytes, at least 8 bytes needed; the vault file may be damaged)',
  '已清理旧口令快照。注意：检测到备份目录中有 ':
    'The snapshots under the old passphrase are removed. Note: the backup folder holds ',
  ' 份历史备份（.tkmbak），它们仍然使用原口令加密；如需更新请重新创建备份。':
    ' earlier backup(s) (.tkmbak) still encrypted with the old passphrase; make a new backup to update them.',

  // ---- backups: writing and reading an archive
  读不到加密盐: 'The encryption salt cannot be read',
  加密盐长度异常: 'The encryption salt has a wrong length',
  库还没解锁: 'The vault is not unlocked yet',
  请先解锁再备份: 'Unlock before backing up',
  '库里没有开加密，请为备份设一个口令':
    'The vault is not encrypted; set a passphrase for the backup',
  '备份口令至少 6 个字符': 'The backup passphrase needs at least 6 characters',
  还没设置备份目录: 'No backup folder is set yet',
  '这个文件夹在数据目录里面（': 'This folder is inside the data folder (',
  '）。备份能正常做、也能正常恢复，但数据盘坏了备份会跟着一起没——想更保险就换一块盘':
    '). Backups work and restore fine, but if the data disk fails the backups go with it; choose another disk to be safer',
  打开临时文件失败: 'Opening a temporary file failed',
  获取临时文件信息失败: 'Reading the temporary file details failed',
  创建备份文件失败: 'Creating the backup file failed',
  读临时文件失败: 'Reading a temporary file failed',
  写入失败: 'Writing failed',
  '写入失败: ': 'Writing failed: ',
  '加密失败：系统随机数生成器不可用': 'Encryption failed: the system random generator is unavailable',
  加密失败: 'Encryption failed',
  写入终止标记失败: 'Writing the end marker failed',
  写入终止标记块数失败: 'Writing the block count of the end marker failed',
  写入终止标记大小失败: 'Writing the size of the end marker failed',
  落盘失败: 'Flushing to disk failed',
  读取备份大小失败: 'Reading the backup size failed',
  获取文件属性失败: 'Reading the file details failed',
  '备份文件已损坏（文件长度不足）': 'The backup file is damaged (too short)',
  备份文件不完整: 'The backup file is incomplete',
  '备份文件已损坏（缺少数据块或终止标记）':
    'The backup file is damaged (data blocks or the end marker are missing)',
  定位备份终止标记失败: 'Finding the end marker of the backup failed',
  读取终止标记失败: 'Reading the end marker failed',
  '备份文件已损坏或未完整传输（缺少终止标记）':
    'The backup file is damaged or was not fully transferred (the end marker is missing)',
  重置文件读取指针失败: 'Rewinding the file failed',
  '不是有效的塔卡墨备份文件（魔数不符）': 'Not a valid Tekamo backup file (wrong signature)',
  '备份文件不完整（读取盐失败）': 'The backup file is incomplete (the salt cannot be read)',
  '备份文件已损坏（块大小异常）': 'The backup file is damaged (bad block size)',
  打开备份失败: 'Opening the backup failed',
  备份文件是空的: 'The backup file is empty',
  '备份文件被意外截断：预期 ': 'The backup file was cut short: expected ',
  ' 块，实际在第 ': ' blocks, but the file ends at block ',
  ' 块遇文件结尾': '',
  读取备份数据块出错: 'Reading a data block of the backup failed',
  '备份文件已损坏（数据块长度异常）': 'The backup file is damaged (bad data block length)',
  '备份文件不完整（密文块截断）': 'The backup file is incomplete (an encrypted block is cut short)',
  '口令不对，或者备份文件已损坏': 'Wrong passphrase, or the backup file is damaged',
  写入临时文件失败: 'Writing a temporary file failed',
  '备份文件校验失败：终止标记记录大小 ': 'The backup file failed its check: the end marker records ',
  ' 字节，实际解密 ': ' bytes, but ',
  ' 字节': ' bytes',
  创建临时解密文件失败: 'Creating the temporary decrypted file failed',
  创建临时文件失败: 'Creating a temporary file failed',
  读取文件失败: 'Reading the file failed',
  读文件失败: 'Reading the file failed',
  '文件在打包时变短了（': 'The file got shorter while it was packed (',
  ' 字节只读到 ': ' bytes, only ',
  ' 字节）': ' bytes read)',
  回填失败: 'Writing back the header failed',
  打开失败: 'Opening failed',
  不是有效的备份内容: 'Not valid backup content',
  备份内容格式不对: 'The backup content has the wrong format',
  '备份内容已损坏（文件名长度异常）': 'The backup content is damaged (bad file name length)',
  '备份文件不完整（文件名读取失败）': 'The backup file is incomplete (a file name cannot be read)',
  '备份内容已损坏：单个条目大小 ': 'The backup content is damaged: one entry has ',
  ' 字节超过安全上限 ': ' bytes, over the safe limit of ',
  '内存不足，无法分配 ': 'Out of memory: cannot allocate ',
  ' 字节用于解包': ' bytes to unpack',
  '备份文件不完整（条目内容截断）': 'The backup file is incomplete (an entry is cut short)',
  '备份内容已损坏（文件名）': 'The backup content is damaged (file name)',
  导出数据库快照失败: 'Exporting the database snapshot failed',
  备份写入后自检失败: 'The backup failed its check after writing',
  '备份写入后自检失败：块数不符': 'The backup failed its check after writing: the block count differs',
  '备份写入后自检失败：解包内容与清单不符':
    'The backup failed its check after writing: the unpacked content does not match the manifest',
  查询图片记录失败: 'Querying the image records failed',
  读取图片记录失败: 'Reading the image records failed',
  读取图片ID失败: 'Reading an image id failed',
  读取图片元数据失败: 'Reading the image details failed',
  ' 的图片元数据解密失败，备份中止': ' has image details that cannot be decrypted; the backup stopped',
  读取图片目录失败: 'Reading the image folder failed',
  '等共 ': 'and others, ',
  ' 个文件': ' file(s) in all',
  '图片一致性校验失败：数据库引用的图片在磁盘上缺失（':
    'The image check failed: images the database refers to are missing on disk (',
  '），备份中止以防数据不完整': '); the backup stopped so it is not incomplete',
  创建备份目录失败: 'Creating the backup folder failed',
  保存备份文件失败: 'Saving the backup file failed',
  不是普通文件: 'Not a regular file',

  // ---- backups: restoring
  '备份内容异常（有不认识的条目）': 'The backup content is wrong (unknown entries)',
  '备份内容异常（图片路径非法）': 'The backup content is wrong (invalid image path)',
  '备份内容异常（条目重复：': 'The backup content is wrong (duplicate entry: ',
  创建临时目录失败: 'Creating a temporary folder failed',
  写入临时图片失败: 'Writing a temporary image failed',
  '备份不完整：清单总条数 ': 'The backup is incomplete: the manifest lists ',
  ' 条，实际 ': ' items, found ',
  ' 条': ' items',
  '备份不完整：清单有效条数 ': 'The backup is incomplete: the manifest lists active ',
  '备份不完整：清单条数 ': 'The backup is incomplete: the manifest lists ',
  ' 条，数据库总条数 ': ' items, the database holds ',
  '，有效条数 ': ', active ',
  '备份里的数据库打不开：': 'The database in the backup cannot be opened: ',
  '执行数据库完整性校验失败：': 'Running the database integrity check failed: ',
  '备份里的数据库损坏：': 'The database in the backup is damaged: ',
  '这个备份来自更新版本的数据库结构（版本 ':
    'This backup comes from a newer database layout (version ',
  '，当前版本 ': ', this version ',
  '），请先升级塔卡墨后再恢复': '); update Tekamo before restoring it',
  '读取数据库条目数失败：': 'Counting the database items failed: ',
  '备份图片一致性校验失败：清单记录 ': 'The backup image check failed: the manifest lists ',
  ' 张图片，实际解包出 ': ' images, unpacked ',
  ' 张': '',
  '备份图片一致性校验失败：备份数据库记录引用的图片在备份包中缺失（':
    'The backup image check failed: images its database refers to are missing from the backup (',
  不是有效的备份文件: 'Not a valid backup file',
  '不是有效的备份文件（魔数不符）': 'Not a valid backup file (wrong signature)',
  '当前已锁定，请输入这个备份的口令以执行恢复并解锁':
    "Locked. Enter this backup's passphrase to restore it and unlock",
  请输入这个备份的口令: "Enter this backup's passphrase",
  数据目录异常: 'The data folder is not right',
  '备份里没有清单，可能已损坏': 'The backup has no manifest; it may be damaged',
  '备份里没有数据库，可能已损坏': 'The backup has no database; it may be damaged',
  '这个备份来自更新版本的塔卡墨（格式 ': 'This backup comes from a newer Tekamo (format ',
  '），当前版本打不开': '); this version cannot open it',
  写入临时数据库失败: 'Writing the temporary database failed',
  暂存旧图片失败: 'Setting the old images aside failed',
  '暂存恢复前的数据库失败：': 'Setting the database aside before the restore failed: ',
  '记录恢复进度失败：': 'Recording the restore progress failed: ',
  '已恢复备份：保险库口令现在是这份备份的口令':
    "Backup restored: the vault passphrase is now this backup's passphrase",
  '；这台设备记住的口令已忘记，下次启动请输入这份备份的口令':
    "; the passphrase this device remembered is forgotten, enter this backup's passphrase at the next start",
  '已恢复备份：这份备份没有开本地加密，库里的内容现在不再加密；可以在设置的“本地加密”里重新设置口令':
    'Backup restored: this backup was made without local encryption, so the library is no longer encrypted; you can set a passphrase again under Local encryption in the settings',
  '读取 ': 'Reading the layout of ',
  ' 结构失败：': ' failed: ',
  ' 表结构完全对不上，没法恢复': ' table layout does not match at all; the backup cannot be restored',
  '这个备份里有当前版本不认识的列（': 'This backup has columns this version does not know (',
  '），可能来自更新版本的塔卡墨，请先升级再恢复':
    '); it may come from a newer Tekamo, update before restoring it',
  '挂载原数据库失败：': 'Attaching the original database failed: ',
  '挂载备份数据库失败：': 'Attaching the backup database failed: ',
  '写入原数据库失败：': 'Writing the original database failed: ',
  '写入备份数据库失败：': 'Writing the backup database failed: ',
  创建图片目录失败: 'Creating the image folder failed',
  清理旧图片失败: 'Removing the old images failed',
  '图片替换中途出错，已尝试还原': 'Replacing the images failed midway; putting them back was tried',
  '图片替换中途出错，还原时也有图片没能放回':
    'Replacing the images failed midway, and some images could not be put back',
  '把备份写回数据库失败：': 'Writing the backup into the database failed: ',
  '（原数据库快照在 ': ' (the snapshot of the original database is at ',
  '\n下次启动时会再试着退回恢复前的数据':
    '\nThe next start tries again to go back to the data from before the restore',
  '替换图片失败：': 'Replacing the images failed: ',
  '\n而且数据库回退也失败了：': '\nand rolling back the database failed too: ',
  '\n请手工用 ': '\nReplace data.db by hand with ',
  ' 覆盖 data.db': '',
  '\n数据库已退回恢复前的状态，但图片没能全部还原（恢复前的图片留在 ':
    '\nThe database is back as it was before the restore, but not all images could be put back (the images from before the restore are at ',
  '，快照留在 ': ', the snapshot at ',
  '\n数据库已退回恢复前的状态，什么都没变（快照留在 ':
    '\nThe database is back as it was before the restore; nothing changed (the snapshot is at ',
  恢复前的数据库副本不见了: 'The copy of the database from before the restore is gone',
  恢复前的图片副本不见了: 'The copy of the images from before the restore is gone',
  有图片没能放回: 'Some images could not be put back',
  '上次恢复备份没有完成，但它的进度记录读不出来（':
    'The last restore did not finish, and its progress record cannot be read (',
  '）。恢复前的数据库和图片副本（名字带 pre-restore）都留着，请不要删除。':
    '). The copies of the database and images from before the restore (named with pre-restore) are kept; please do not delete them.',
  '上次恢复备份已经完成，但它的进度记录删不掉：':
    'The last restore finished, but its progress record cannot be deleted: ',
  '上次恢复备份在收尾时中断了，备份已经完整恢复。恢复前的数据留在 ':
    'The last restore was cut off while finishing; the backup is fully restored. The data from before the restore is at ',
  '，图片副本在 ': ', the image copy at ',
  '上次恢复备份没有做完，也没能退回恢复前的数据：':
    'The last restore did not finish, and going back to the data from before it failed: ',
  '。恢复前的数据库副本在 ': '. The copy of the database from before the restore is at ',
  '，都会留着，下次启动时再试；请不要删除它们。':
    '; both are kept and the next start tries again. Please do not delete them.',
  '上次恢复备份没有做完，已退回恢复前的数据，但它的进度记录删不掉：':
    'The last restore did not finish and the data from before it is back, but its progress record cannot be deleted: ',
  '上次恢复备份没有做完，已退回恢复前的数据：数据库和图片都和恢复前一样。需要的话请重新恢复那个备份。':
    'The last restore did not finish, so the data from before it is back: the database and images are as they were. Restore that backup again if you need it.',
  记录内容不对: 'The record is not right',

  // ---- Google Drive
  '连接 Drive 失败（检查代理）：': 'Connecting to Drive failed (check the proxy): ',
  '连接 Drive 失败（': 'Connecting to Drive failed (',
  目录里还没有备份: 'The folder holds no backup yet',
  '还没有内置的 Google 授权客户端：请填写自己的 OAuth 客户端 ID 和密钥，或设置环境变量 PARVILO_GOOGLE_CLIENT_ID 和 PARVILO_GOOGLE_CLIENT_SECRET':
    'No built-in Google sign-in client: fill in your own OAuth client ID and secret, or set the environment variables PARVILO_GOOGLE_CLIENT_ID and PARVILO_GOOGLE_CLIENT_SECRET',
  '监听回调失败：': 'Listening for the callback failed: ',
  '等待授权超时。请重新点「开始授权」': 'Waiting for authorization timed out. Click "Start authorization" again',
  '接收回调失败：': 'Receiving the callback failed: ',
  '连接 Google 失败（检查代理）：': 'Connecting to Google failed (check the proxy): ',
  '换取令牌失败（': 'Getting the token failed (',
  '解析令牌响应失败：': 'Reading the token answer failed: ',
  'Google 没有返回 refresh_token。请到 Google 账号的「第三方应用」里移除本应用授权后重试':
    'Google returned no refresh_token. Remove this app under "Third-party apps" in your Google account and try again',
  '授权被拒绝：': 'Authorization was refused: ',
  '回调校验失败（state 不匹配），已中止': 'The callback failed its check (state mismatch); stopped',
  回调里没有拿到授权码: 'The callback brought no authorization code',
  '已授权，但准备文件夹失败：': 'Authorized, but preparing the folder failed: ',
  '无法启动本地回调端口：': 'The local callback port cannot be started: ',
  '读取本地端口失败：': 'Reading the local port failed: ',
  '打开浏览器失败：no desktop opener': 'Opening the browser failed: no desktop opener',
  '打开浏览器失败：': 'Opening the browser failed: ',
  '写入凭据失败：': 'Writing the credentials failed: ',
  '无法用当前 Windows 账户加密凭据': 'The credentials cannot be encrypted with this Windows account',
  '刷新令牌失败（': 'Refreshing the token failed (',
  '刷新令牌失败：没有拿到 access_token': 'Refreshing the token failed: no access_token came back',
  '还没绑定 Google Drive': 'Google Drive is not linked yet',
  查询备份文件夹失败: 'Looking up the backup folder failed',
  创建备份文件夹失败: 'Creating the backup folder failed',
  '创建备份文件夹失败：没有返回 id': 'Creating the backup folder failed: no id came back',
  '读取备份文件失败：': 'Reading the backup file failed: ',
  文件在上传时变短了: 'The file got shorter during the upload',
  '上传失败（检查代理）': 'Upload failed (check the proxy)',
  上传失败: 'Upload failed',
  列出云端备份失败: 'Listing the backups in the cloud failed',
  备份文件名异常: 'The backup file name is not right',

  // ---- moving the data folder
  '上次更改数据位置时程序意外退出，迁移没有完成':
    'The app quit unexpectedly during the last data move; the move did not finish',
  '，数据仍在原来的位置。': ', and the data is still in its old place.',
  '新位置 ': 'The new place ',
  ' 里有未能清理的文件（': ' holds files that could not be removed (',
  '），请确认后手动删除。': '); check them and delete them by hand.',
  ' 里复制了一半的文件已清理。': ': the half-copied files are removed.',
  '上次更改数据位置时程序在最后一步意外退出，迁移已经完成：数据现在位于 ':
    'The app quit unexpectedly at the last step of the data move; the move is complete: the data is now in ',
  '上次更改数据位置时程序意外退出，迁移未能完成（':
    'The app quit unexpectedly during the last data move; the move did not finish (',
  '），也未能切回原来的位置（': '), and switching back to the old place failed (',
  '）。数据仍完整地保存在 ': '). The data is still whole in ',
  ' 的 ': ', ',
  ' 里。': '.',
  '（新位置 ': ' (the new place ',
  ' 里有未能清理的文件，请确认后手动删除）':
    ' holds files that could not be removed; check them and delete them by hand)',
  '当前处于便携模式（检测到 portable.flag），数据固定保存在程序同目录 data 文件夹下。如需更改位置，请先退出并移除 portable.flag。':
    'Portable mode is on (portable.flag found): the data stays in the data folder next to the program. To change the place, quit and remove portable.flag first.',
  请选择一个完整的绝对路径: 'Choose a full absolute path',
  这已经是当前的数据位置: 'This is already the data place',
  '新位置不能在当前数据文件夹里面，请选择它外面的文件夹':
    'The new place cannot be inside the current data folder; choose a folder outside it',
  '这个文件夹里已经有一份 data.db，请换一个空文件夹':
    'This folder already holds a data.db; choose an empty folder',
  '当前数据库连接状态异常（非磁盘数据库）':
    'The database connection is not right (not a database on disk)',
  新位置数据库状态异常: 'The database in the new place is not right',
  '不能把数据放在根目录 /，请选择或新建一个空文件夹':
    'The data cannot go in the root folder /; choose or create an empty folder',
  '这个文件夹里已有其他文件，请选择一个空文件夹（或填写一个还不存在的文件夹）':
    'This folder holds other files; choose an empty folder (or a folder that does not exist yet)',
  '这个文件夹属于其他用户，请选择你自己的文件夹':
    'This folder belongs to another user; choose a folder of your own',
  '其他用户也能写入这个文件夹，请选择只有你能写入的文件夹':
    'Other users can write to this folder; choose a folder only you can write to',
  '上层文件夹属于其他用户，请选择你自己的文件夹：':
    'A folder above it belongs to another user; choose a place in a folder of your own: ',
  '其他用户也能改动上层文件夹，请选择只有你能写入的位置：':
    'Other users can change a folder above it; choose a place only you can write to: ',
  '（已切回原来的位置）': ' (switched back to the old place)',
  '无法读取这个文件夹：': 'This folder cannot be read: ',
  '导出数据库快照失败：': 'Exporting the database snapshot failed: ',
  '（未能切回原来的位置：': ' (switching back to the old place failed: ',
  '；新位置的数据完整保留，下次启动将使用新位置）':
    '; the data in the new place is whole, and the next start uses it)',
  '；下次启动时会再处理一次）': '; the next start handles it again)',
  '打开新位置的数据库失败：': 'Opening the database in the new place failed: ',
  '这个文件夹不可写：': 'This folder cannot be written: ',
  '复制图片目录失败：': 'Copying the image folder failed: ',
  '写入新位置失败：': 'Writing to the new place failed: ',
  '写入位置配置失败：': 'Writing the place setting failed: ',
  '无法创建文件夹：': 'The folder cannot be created: ',
  '数据位置已改到 {}，这次的改动没有保存。请关闭本程序后重新打开':
    'The data folder is now {}; this change was not saved. Close the program and open it again',
  '数据已迁移到 ': 'The data moved to ',
  '。原图片文件夹 ': '. The old image folder ',
  ' 里有 ': ' has ',
  ' 个链接或特殊文件没有复制（只复制普通文件，不跟随链接），它们仍留在原处。':
    ' links or special files that were not copied (only regular files are copied, links are not followed); they stay where they were.',

  // ---- settings applied by the desktop
  '便携模式下不支持修改系统开机自启注册表，请移除 portable.flag 后再修改。':
    'Start at login cannot be changed in portable mode; remove portable.flag first.',
  '设置开机自启失败: ': 'Setting start at login failed: ',
  '数据所在的磁盘已没有剩余空间（': 'The disk holding the data is full (',
  '\n已有的内容可以照常查看和复制，新建和修改要等腾出空间后才能保存。':
    '\nExisting content can be read and copied as usual; new items and changes can be saved once space is freed.',

  // ---- the desktop's opener
  系统里没有设置用来打开这类链接的程序: 'No program is set to open this kind of link',
  系统里没有设置用来打开这类文件的程序: 'No program is set to open this kind of file',

  // ---- AI
  '解析 AI 响应 JSON 失败: ': 'Reading the JSON answer of the AI failed: ',
  'AI 接口返回错误 (': 'The AI service answered an error (',
  '读取 AI 接口响应失败: ': 'Reading the answer of the AI service failed: ',
  '读取 AI 接口降级重试响应失败: ': 'Reading the answer of the AI service on the fallback retry failed: ',
  '连接 AI 服务（': 'Connecting to the AI service (',
  '）或 TLS 握手超时（已自动重试）。请检查当前网络或稍后再试':
    ') or the TLS handshake timed out (retried already). Check the network or try again later',
  'AI 服务（': 'The AI service (',
  '）响应超时（超过等待上限）。请稍后重试或缩短输入内容':
    ') did not answer in time. Try again later or shorten the input',
  '；若使用代理（': '; if you use a proxy (',
  '），请切换更稳定的节点': '), switch to a steadier node',
  '；部分地区直连默认网关可能受限，建议开启网络代理或在「设置 → AI 辅助」切换自定义 API (BYOK)':
    '; the default gateway may be out of reach in some regions; turn on a proxy or switch to your own API (BYOK) under Settings → AI Assistant',
  '（底层详情: ': ' (details: ',
  '无法通过系统代理（': 'Cannot connect through the system proxy (',
  '）连接 AI 服务（': ') to the AI service (',
  '，且已尝试绕过代理直连仍无法访问': ', and a direct connection past the proxy failed too',
  '。请确认代理软件运行正常，或关闭无效的系统代理设置（底层详情: ':
    '. Check that the proxy software runs, or turn off a broken system proxy setting (details: ',
  '无法连接本地 AI 服务（': 'Cannot reach the local AI service (',
  '），请确认本地模型服务（如 Ollama）已启动并监听对应端口（底层详情: ':
    '); check that the local model service (such as Ollama) is running and listening on its port (details: ',
  '无法连接官方 AI 网关（': 'Cannot reach the official AI gateway (',
  '），可能是本地网络离线、DNS 受限或防火墙拦截。部分地区直连默认网关可能受限，请开启代理或在「设置 → AI 辅助」改用自定义 API Key (BYOK)（底层详情: ':
    '); the network may be offline, DNS restricted or a firewall in the way. The default gateway may be out of reach in some regions; turn on a proxy or use your own API key (BYOK) under Settings → AI Assistant (details: ',
  '无法连接 AI 服务（': 'Cannot reach the AI service (',
  '），请检查网络连接、接口地址拼写或防火墙/代理设置（底层详情: ':
    '); check the network, the spelling of the service address, or the firewall and proxy settings (details: ',
  'AI 接口请求失败（': 'The AI request failed (',
  '）：网络传输异常，请稍后重试（底层详情: ': '): a network transfer error, try again later (details: ',
  'AI 响应未包含有效生成文本 (choices[0].message.content 缺失)':
    'The AI answer holds no generated text (choices[0].message.content is missing)',
  '连接成功！响应: ': 'Connected! Answer: ',
  '全部 ': 'All ',
  ' 个 API Key 验证通过！已启用智能轮询与 429 故障转移':
    ' API keys passed! Rotation and 429 failover are on',
  ' 个 Key 均连接失败：': ' keys failed to connect: ',
  ' 个 Key 连通正常（': ' keys connect fine (',
  ' 个异常：': ' failed: ',
  '此版本没有内置 AI 网关，「内置服务」通道用不了。请到「设置 → AI 辅助」把服务通道换成「自己的 Key」，填上自己的接口地址和 Key；或设置环境变量 PARVILO_OFFICIAL_GATEWAY_URL 指向可用的网关。':
    'This build has no built-in AI gateway, so the Built-in service cannot be used. Under Settings → AI Assistant, switch the service to Own key and enter your own service address and key, or set the environment variable PARVILO_OFFICIAL_GATEWAY_URL to a working gateway.',
  '已轮询全部 ': 'All ',
  ' 个 API Key，均触发频率限制 (429) 或配额已满：':
    ' API keys were tried; each hit the rate limit (429) or a full quota: ',
  ' 个 Key 轮询池 (': ' keys in rotation (',
  '读取模型列表响应失败: ': 'Reading the model list answer failed: ',
  '请求模型列表失败: ': 'Requesting the model list failed: ',
  '模型列表 JSON 解析失败: ': 'Reading the model list JSON failed: ',
  接口返回了空的模型列表: 'The service returned an empty model list',
  提示词内容不能为空: 'The prompt cannot be empty',
  '今日官方 AI 通道调用次数已达上限 (': "Today's calls on the official AI channel are used up (",
  ')，次日 00:00 自动重置。您可在「设置 → AI 辅助」中配置自填 API Key (BYOK) 终身无限制使用。':
    '); they reset at 00:00 tomorrow. Set your own API key (BYOK) under Settings → AI Assistant for unlimited use.',
  待提炼文本内容不能为空: 'The text to distill cannot be empty',
  待校对文本内容不能为空: 'The text to proofread cannot be empty',
  待整理文本内容不能为空: 'The text to tidy up cannot be empty',
  钱包地址不能为空: 'The wallet address cannot be empty',
  '未能从该网页提取到有效正文文本（可能为纯动态 SPA 或被反爬拦截）':
    'No body text could be taken from this page (it may be a fully dynamic app, or blocked against scraping)',
  '抓取网页失败：': 'Fetching the page failed: ',
  '无法打开这个网页：': 'Cannot open this web page: ',
  '经系统代理（': 'through the system proxy (',
  '，直连也不通': ', and a direct connection failed too',
  '连接不上 ': 'cannot connect to ',
  '连接 ': 'connecting to ',
  ' 响应超时': ' did not answer in time',
  ' 超时': ' timed out',
  '请求 ': 'the request to ',
  ' 失败': ' failed',
  '网页服务器返回状态异常: ': 'The web server answered an error status: ',

  // ---- network and addresses
  '创建 HTTP 客户端失败: ': 'Creating the HTTP client failed: ',
  '创建 HTTP 客户端失败: curl_easy_init failed': 'Creating the HTTP client failed: curl_easy_init failed',
  '代理地址无效（': 'The proxy address is invalid (',
  'URL 不能为空': 'The URL cannot be empty',
  '禁止使用 UNC 路径或协议相对路径': 'UNC paths and protocol-relative URLs are not allowed',
  禁止使用本地驱动器文件路径: 'Local drive paths are not allowed',
  缺少协议头: 'The scheme is missing',
  协议头格式无效: 'The scheme is malformed',
  "协议 '": "The scheme '",
  "' 不受支持，仅支持 http 和 https 链接": "' is not supported; only http and https links are",
  "URL 必须使用 '://' 分隔协议与主机名": "The URL must separate the scheme and the host with '://'",
  'URL 缺少主机名': 'The URL has no host name',
  'URL 缺少有效主机名': 'The URL has no valid host name',
  主机名中禁止包含反斜杠: 'The host name must not contain a backslash',
  '禁止在 URL 中携带凭据': 'Credentials in the URL are not allowed',
  主机名不能包含空白字符: 'The host name must not contain blanks',
  'URL 不能包含控制字符': 'The URL must not contain control characters',
};
