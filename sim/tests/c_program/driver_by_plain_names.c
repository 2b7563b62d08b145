/* A C program linked against libqxdk_sim_x86 alone: it allocates device memory, submits a
 * record and collects its interrupt number by the driver's plain names. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

uint64_t tnx_mem_alloc(uint32_t size, int32_t flags);
void tnx_mem_free(uint64_t address);
int32_t cnn_core_num(uint32_t ignored);
int32_t cnn_core_fc_avl_id(uint32_t ignored);
int32_t cnn_core_set_fc(const void* records, int32_t count, uint32_t core_mask, uint64_t ignored);
int32_t cnn_core_check_fc_done(uint32_t core_mask, int32_t interrupt, int32_t timeout);
int32_t qx_tnx_core_wait_fc_done(uint32_t core_mask, uint32_t timeout);

#define CHECK(condition)                                  \
  do {                                                    \
    if (!(condition)) {                                   \
      fprintf(stderr, "failed: %s\n", #condition);        \
      return 1;                                           \
    }                                                     \
  } while (0)

static void Put64(uint8_t* record, size_t offset, uint64_t value) { memcpy(record + offset, &value, 8); }
static void Put32(uint8_t* record, size_t offset, uint32_t value) { memcpy(record + offset, &value, 4); }

int main(void) {
  static uint8_t record[1080];
  const uint64_t block = tnx_mem_alloc(4096, 0);
  CHECK(block != 0);
  CHECK(cnn_core_num(0) == 2);
  const int32_t number = cnn_core_fc_avl_id(0);
  CHECK(number == 1);

  /* A second-generation record whose register 0 is of a kind the host cannot relocate: the core
   * refuses it with 51, and its interrupt number is posted as failed. */
  Put64(record, 0, 2);
  memcpy(record + 8, "V31", 3);
  Put64(record, 16, block);
  Put32(record, 24, 2);
  Put32(record, 28, (uint32_t)number);
  for (int i = 0; i < 12; ++i) Put32(record, 136 + 4 * (size_t)i, 255);
  Put32(record, 136, 258);
  CHECK(cnn_core_set_fc(record, 1, 1, 0) == 51);
  CHECK(cnn_core_check_fc_done(1, number, 1) == -1);
  /* The number is free again and may be submitted again. */
  CHECK(cnn_core_fc_avl_id(0) == 1);
  CHECK(cnn_core_set_fc(record, 1, 1, 0) == 51);
  CHECK(qx_tnx_core_wait_fc_done(1, 1) == -1);
  CHECK(qx_tnx_core_wait_fc_done(1, 0) == -1);

  tnx_mem_free(block);
  printf("driver reached by plain names\n");
  return 0;
}
